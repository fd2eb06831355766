// Exact fractions of whole numbers, for the factors of the what-if analysis:
// two spellings of one factor, or two factors whose product is that factor,
// must give the same answer, which floating point cannot promise.
//
// Terms are 64-bit; products are formed in 128 bits and refused when a term
// of the result, in lowest terms, does not fit in 64 bits again.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace zerin_profile {

// numerator / denominator; the denominator is never 0.
struct Fraction {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;

  bool operator==(const Fraction&) const = default;
};

// Unsigned 128-bit integers, which g++ and clang provide as an extension.
__extension__ using Uint128 = unsigned __int128;
__extension__ using Int128 = __int128;

// Returns the fraction in lowest terms.
Fraction reduced(Fraction fraction);

// Returns the product in lowest terms, or nothing when one of its terms does
// not fit in 64 bits.
std::optional<Fraction> multiply(Fraction left, Fraction right);

// Compares the values exactly.
std::strong_ordering compare(Fraction left, Fraction right);

// Returns value / fraction rounded to the nearest whole number, exact halves
// up. The fraction's numerator must not be 0.
Uint128 divide_rounded(std::uint64_t value, Fraction fraction);

// Returns the fraction as the nearest double.
double to_double(Fraction fraction);

// Returns the fraction as an exact decimal ("1.5", "0.000001", "3") when it
// has one, else as "numerator/denominator".
std::string decimal_text(Fraction fraction);

}  // namespace zerin_profile
