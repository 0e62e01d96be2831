// Text from the window's slide and port fields and from the remote
// control's /slide/<n> through the number reader (decimal.hpp): it accepts
// exactly one or more ASCII digits after at most one "+", within the
// type's range, and gives their value.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "decimal.hpp"
#include "fuzz_check.hpp"

namespace {

using kesta::fuzz::require;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The digits without leading zeros ("0" for zeros only): the decimal
// writing of their value.
std::string canonical(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

bool at_most(const std::string& canonical_digits, const std::string& limit) {
  if (canonical_digits.size() != limit.size()) return canonical_digits.size() < limit.size();
  return canonical_digits <= limit;
}

template <class Number>
void check(std::string_view text) {
  std::optional<Number> value = kesta::parse_decimal<Number>(text);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  bool well_formed = all_digits(digits);
  bool in_range = well_formed && at_most(canonical(digits), std::to_string(std::numeric_limits<Number>::max()));
  require(value.has_value() == in_range, "accepted exactly when digits, after one + at most, within range");
  if (value) require(std::to_string(*value) == canonical(digits), "the value is the digits' value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = kesta::fuzz::as_text(data, size);
  check<std::uint32_t>(text);  // slide numbers
  check<std::uint16_t>(text);  // ports
  return 0;
}
