/*
 * Judges a picture's bytes and puts a refusal into words a person can act on. The bytes are read
 * only through `picture_judge::judge`; the wording works from the judgement it returns, so a
 * caller that already holds one can ask for `why_refused` or `fault_phrase` without a second walk.
 * Both choose by the fault, which also decides what `count` means: a field's number, bytes or
 * pixels. No state is kept between calls.
 */
#include "sources/picture_size.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::picture_size {
namespace {

// Bytes as whole megabytes (of 2^20 bytes), rounded up.
std::uint64_t megabytes(std::uint64_t bytes) { return bytes / (1u << 20) + (bytes % (1u << 20) != 0); }

}  // namespace

// Runs the full judgement, so calling this and `refusal` walks the bytes twice. A size can be
// given for a picture that is refused.
std::optional<Size> declared(std::string_view bytes) { return picture_judge::judge(bytes).size; }

std::optional<std::string> refusal(std::string_view bytes) {
  const picture_judge::Judgement judgement = picture_judge::judge(bytes);
  // This check must come first: `why_refused` has no answer for `Fault::none` and would call the
  // picture too large.
  if (!judgement.refused()) return std::nullopt;
  return why_refused(judgement);
}

std::string why_refused(const picture_judge::Judgement& judgement) {
  using picture_judge::Fault;
  // With no default case, a compiler that warns of unhandled enumerators points here when a fault
  // is added; until handled, it would get the `too_large` sentence.
  switch (judgement.fault) {
    case Fault::too_many_scans:
      return fmt::format(
          "the picture is stored in {} scans, more than Fernhive reads in one picture. Save it again as an ordinary "
          "JPEG and add that",
          text::grouped(judgement.parts));
    case Fault::repeated_field: {
      // Here `count` is the number of the repeated TIFF field, not a quantity, so it is printed
      // without digit grouping: 256 reads "width", 258 reads "field 258".
      const std::string field = judgement.count == 256   ? std::string("width")
                                : judgement.count == 257 ? std::string("height")
                                                         : fmt::format("field {}", judgement.count);
      return fmt::format(
          "the picture gives its {} twice, so it could be read as two different pictures. Save it again and add that",
          field);
    }
    // A chain of too many directories and one that leads back to its start end in the same fault,
    // so the sentence names both.
    case Fault::too_many_directories:
      return fmt::format(
          "the picture holds more than {} pages, or its pages lead round in a loop. Save the page you need as a "
          "picture of its own and add that",
          text::grouped(picture_judge::kMostDirectories));
    case Fault::too_long_side: {
      // An empty `Size` stands in when none was read, so the optional is never dereferenced empty.
      const Size size = judgement.size.value_or(Size{});
      return fmt::format(
          "the picture is {} × {} pixels, longer on one side than the {} pixels Fernhive reads. Save a smaller copy "
          "of it and add that",
          text::grouped(size.width), text::grouped(size.height), text::grouped(picture_judge::kLongestSide));
    }
    // The bytes held are rounded up and the limit down, so the first number always exceeds the
    // second: 864,000,000 bytes read as 824 MB.
    case Fault::decoded_whole:
      return fmt::format(
          "the picture is stored in a form that is decoded whole, into {} MB, more than the {} MB Fernhive decodes a "
          "picture into at once. Save it again as an ordinary JPEG or PNG and add that",
          text::grouped(megabytes(judgement.count)), text::grouped(picture_judge::kMostWholeBytes >> 20));
    // Repeats count here: one 512 × 512 tile named 5,000 times gives 1,310,720,000 pixels.
    case Fault::too_many_decoded_pixels:
      return fmt::format(
          "the picture is made of parts that hold {} pixels in all, more than the {} pixels Fernhive decodes for one "
          "picture. Save it again as a picture of one part and add that",
          text::grouped(judgement.count), text::grouped(picture_judge::kMostDecodedPixels));
    case Fault::too_many_pixels:
    case Fault::none:
      break;
  }
  return too_large(judgement.size.value_or(Size{}));
}

std::string fault_phrase(const picture_judge::Judgement& judgement) {
  using picture_judge::Fault;
  switch (judgement.fault) {
    case Fault::too_many_scans:
      return fmt::format("is stored in {} scans, more than Fernhive reads in one picture", text::grouped(judgement.parts));
    case Fault::repeated_field:
      return judgement.count == 256   ? std::string("gives its width twice")
             : judgement.count == 257 ? std::string("gives its height twice")
                                      : fmt::format("gives its field {} twice", judgement.count);
    case Fault::too_many_directories:
      return fmt::format("holds more than {} pages, or whose pages lead round in a loop",
                         text::grouped(picture_judge::kMostDirectories));
    case Fault::too_long_side: {
      const Size size = judgement.size.value_or(Size{});
      return fmt::format("is {} × {} pixels, longer on one side than the {} pixels Fernhive reads",
                         text::grouped(size.width), text::grouped(size.height),
                         text::grouped(picture_judge::kLongestSide));
    }
    case Fault::decoded_whole:
      return fmt::format("is stored in a form that is decoded whole, into {} MB, more than the {} MB Fernhive decodes "
                         "a picture into at once",
                         text::grouped(megabytes(judgement.count)), text::grouped(picture_judge::kMostWholeBytes >> 20));
    case Fault::too_many_decoded_pixels:
      return fmt::format("is made of parts that hold {} pixels in all, more than the {} pixels Fernhive decodes for "
                         "one picture",
                         text::grouped(judgement.count), text::grouped(picture_judge::kMostDecodedPixels));
    case Fault::too_many_pixels:
    case Fault::none:
      break;
  }
  // Spelled out because `too_large` opens with "the picture" and ends in advice, which cannot
  // follow "a picture that".
  const Size size = judgement.size.value_or(Size{});
  return fmt::format("is {} × {} pixels, more than the {} pixels Fernhive reads in one picture", text::grouped(size.width),
                     text::grouped(size.height), text::grouped(kMostPixels));
}

// Compares nothing itself: the caller must already know that the size is over the limit.
std::string too_large(Size size) {
  return fmt::format(
      "the picture is {} × {} pixels, more than the {} pixels Fernhive reads in one picture. Save a smaller copy of "
      "it and add that",
      text::grouped(size.width), text::grouped(size.height), text::grouped(kMostPixels));
}

}  // namespace noxel_core::picture_size
