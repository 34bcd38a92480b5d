#pragma once
// The error value of the whole system: an outermost message and the chain of
// context messages beneath it, outermost first. It is returned, never thrown.

#include <concepts>
#include <expected>
#include <new>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane_routing {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The causes under the outermost message, the direct cause first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // Outermost first, then every cause.
  const std::vector<std::string>& chain() const { return chain_; }

  // Wraps this error: `outer` becomes the outermost message and the previous
  // chain its causes.
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return fail("message");` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// The error of a step whose memory could not be had.
inline Error out_of_memory() { return Error("Out of memory"); }

// Runs `step`, which returns a Result: memory that runs out inside it
// (std::bad_alloc) ends the step with out_of_memory() as its error value, so
// that it takes the step's context like any other failure. The entry points
// whose failures carry a context message of their own and whose memory
// grows with what they read (the configuration files, the database loaders)
// run their work through this; elsewhere the tool's last guard reports it.
template <class F>
  requires std::invocable<F>
std::invoke_result_t<F> guard_memory(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

// Adds a context message to a failed result; a success passes unchanged.
template <class T>
Result<T> with_context(Result<T>&& r, std::string_view outer) {
  if (!r) r.error().context(std::string(outer));
  return std::move(r);
}

// Same, with the message built only on failure.
template <class T, class F>
  requires std::invocable<F>
Result<T> with_context(Result<T>&& r, F&& make_outer) {
  if (!r) r.error().context(std::string(make_outer()));
  return std::move(r);
}

}  // namespace korvane_routing

// Unwraps a Result into `lhs`, or returns its error from the enclosing
// function (whose return type is any Result<U>).
#define KR_CONCAT_INNER(a, b) a##b
#define KR_CONCAT(a, b) KR_CONCAT_INNER(a, b)
#define KR_TRY_IMPL(tmp, lhs, expr)                                  \
  auto tmp = (expr);                                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error());          \
  lhs = std::move(*tmp)
#define KR_TRY(lhs, expr) KR_TRY_IMPL(KR_CONCAT(kr_try_, __LINE__), lhs, expr)
// For Result<void> (Status) or when the value is not needed.
#define KR_TRY_VOID(expr)                                                   \
  do {                                                                      \
    auto kr_try_v_ = (expr);                                                \
    if (!kr_try_v_) return std::unexpected(std::move(kr_try_v_).error());   \
  } while (0)
