// Text helpers over UTF-8 strings. Lengths and limits count Unicode scalar values; invalid
// UTF-8 is never an error here: each bad byte reads as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::text {

// Decodes the scalar at `pos`, advancing `pos`. Invalid sequences give U+FFFD and advance one byte.
char32_t next_scalar(std::string_view s, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

std::vector<char32_t> scalars(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Why bytes that must be UTF-8 text (a state file, a stored answer) were refused.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The text with every invalid byte replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view s);

// The first `n` scalar values (the whole text when it is shorter).
std::string cut(std::string_view s, std::size_t n);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Alphabetic or numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full (context-free, root locale) case mapping, e.g. "ß" upper-cases to "SS".
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

std::string ascii_lower(std::string_view s);

// Splits on runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// The pieces between the occurrences of `separator` (empty ones kept; the text itself when it has
// none).
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator);

// The bytes of standard padded base64 in its one canonical form, or none (a length that is not a
// multiple of four, a character outside the alphabet, padding before the end, or bits left over
// by the padding that are not zero).
std::optional<std::string> from_base64(std::string_view text);

// The text in double quotes, with \" \\ \t \r \n \0 escaped and other non-printable characters
// (controls, format and private-use characters, unassigned code points, separators other than
// the space, combining marks) written as \u{hex}.
std::string debug_quote(std::string_view s);

// A number in groups of three digits, a comma between groups: 268435456 gives "268,435,456".
// `grouped_digits` groups a text of digits so, counting from its end ("1234" gives "1,234").
std::string grouped(std::uint64_t n);
std::string grouped_digits(std::string_view digits);

// Percent-encoding: every byte but the unreserved ASCII characters (letters, digits, '-', '.',
// '_', '~') and the bytes of `keep` becomes '%' and two upper-case hex digits. "a b/c" with
// keep "/" gives "a%20b/c".
std::string percent_encode(std::string_view s, std::string_view keep = {});

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hex_digit(char c);

// Whether a percent escape ("%" and two hexadecimal digits, either case) begins at `at`.
bool percent_escape_at(std::string_view s, std::size_t at);

// Percent-decoding. Each escape becomes its byte, once: the bytes that come out are never read
// as escapes again ("%2541" gives "%41"), and they are not checked for UTF-8. The variants differ
// only in what they make of the rest:
//   - `percent_decode`: every other byte stays, a "%" without two hexadecimal digits after it
//     included ("100%" stays "100%"); for paths and names in an address;
//   - `form_decode`: the same, and "+" is a blank; for the values of a form-encoded query;
//   - `percent_decode_strict`: none for a "%" without two hexadecimal digits after it or for an
//     escape of NUL; for file addresses, where such a text names no file.
std::string percent_decode(std::string_view s);
std::string form_decode(std::string_view s);
std::optional<std::string> percent_decode_strict(std::string_view s);

}  // namespace noxel_core::text
