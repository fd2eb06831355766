#include "core/fraction.h"

#include <charconv>
#include <limits>
#include <numeric>
#include <system_error>

namespace zerin_profile {

Fraction reduced(Fraction fraction) {
  const std::uint64_t divisor = std::gcd(fraction.numerator, fraction.denominator);
  return divisor <= 1 ? fraction
                      : Fraction{fraction.numerator / divisor, fraction.denominator / divisor};
}

std::optional<Fraction> multiply(Fraction left, Fraction right) {
  left = reduced(left);
  right = reduced(right);
  // Cancelling across first leaves the product in lowest terms.
  const std::uint64_t a = std::gcd(left.numerator, right.denominator);
  const std::uint64_t b = std::gcd(right.numerator, left.denominator);
  const auto part = [](std::uint64_t value, std::uint64_t divisor) {
    return divisor == 0 ? value : value / divisor;
  };
  const Uint128 numerator = Uint128{part(left.numerator, a)} * part(right.numerator, b);
  const Uint128 denominator = Uint128{part(left.denominator, b)} * part(right.denominator, a);
  constexpr Uint128 kMost = std::numeric_limits<std::uint64_t>::max();
  if (numerator > kMost || denominator > kMost) {
    return std::nullopt;
  }
  return Fraction{static_cast<std::uint64_t>(numerator), static_cast<std::uint64_t>(denominator)};
}

std::strong_ordering compare(Fraction left, Fraction right) {
  return Uint128{left.numerator} * right.denominator <=>
         Uint128{right.numerator} * left.denominator;
}

Uint128 divide_rounded(std::uint64_t value, Fraction fraction) {
  // value / (n / d) = value * d / n; the product fits in 128 bits, and so does
  // twice the remainder, which is below n.
  const Uint128 scaled = Uint128{value} * fraction.denominator;
  const Uint128 quotient = scaled / fraction.numerator;
  const Uint128 remainder = scaled % fraction.numerator;
  return 2 * remainder >= fraction.numerator ? quotient + 1 : quotient;
}

std::string decimal_text(Fraction fraction) {
  fraction = reduced(fraction);
  // A decimal ends exactly when the denominator has no prime factors but 2
  // and 5 (and a denominator of 0 has no decimal at all).
  std::uint64_t rest = fraction.denominator;
  while (rest != 0 && rest % 2 == 0) {
    rest /= 2;
  }
  while (rest != 0 && rest % 5 == 0) {
    rest /= 5;
  }
  if (rest != 1) {
    return std::to_string(fraction.numerator) + "/" + std::to_string(fraction.denominator);
  }
  std::string text = std::to_string(fraction.numerator / fraction.denominator);
  Uint128 remainder = fraction.numerator % fraction.denominator;
  if (remainder != 0) {
    text += '.';
  }
  while (remainder != 0) {
    remainder *= 10;
    text += static_cast<char>('0' + static_cast<int>(remainder / fraction.denominator));
    remainder %= fraction.denominator;
  }
  return text;
}

double to_double(Fraction fraction) {
  // Read back from the exact decimal, the double is the nearest one, as
  // any other correct reader of the decimal gets it.
  const std::string text = decimal_text(fraction);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) {
    return value;
  }
  return static_cast<double>(fraction.numerator) / static_cast<double>(fraction.denominator);
}

}  // namespace zerin_profile
