// Not part of the library. It stands for a change to profile that calls the
// database, which profile does not declare; the module-direction test builds
// it as a piece of profile and expects both checks to refuse it.
#include "korvane_routing/database.hpp"

namespace korvane_routing::profile {

bool probe_reaches_database(const config::DatabaseConnection& connection) {
  return database::connect(connection).has_value();
}

}  // namespace korvane_routing::profile
