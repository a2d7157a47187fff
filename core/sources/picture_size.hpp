// A picture's size in pixels as its container declares it, and whether it may be decoded at all,
// judged before anything is decoded (sources/picture_judge walks the bytes), with the sentences
// that tell a person why a picture is refused.
//
// Decoding a picture costs memory and work for every pixel it declares, whatever its stored bytes
// hold: a blank PNG of a few hundred kilobytes can declare 400 million pixels, and a progressive
// JPEG of a few dozen kilobytes can make its decoder pass over every block of a large picture
// thousands of times. So a picture from outside is judged by what its decoder would build before
// any decoder sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sources/picture_judge.hpp"

namespace noxel_core::picture_size {

using picture_judge::kMostPixels;
using picture_judge::Size;

// The size of what a decoder builds, as `picture_judge::Judgement::size` gives it.
std::optional<Size> declared(std::string_view bytes);

// Why the picture is not decoded, as a sentence that follows "{file name}: " (see `why_refused`),
// or none when it may be.
std::optional<std::string> refusal(std::string_view bytes);
// The sentence for a judgement that refuses: `too_large` for too many pixels; "the picture is
// stored in {scans} scans, more than Fernhive reads in one picture. Save it again as an ordinary
// JPEG and add that"; "the picture gives its {width|height|field N} twice, so it could be read as
// two different pictures. Save it again and add that"; "the picture holds more than {most} pages,
// or its pages lead round in a loop. Save the page you need as a picture of its own and add that";
// "the picture is {width} × {height} pixels, longer on one side than the {longest} pixels Fernhive
// reads. Save a smaller copy of it and add that"; "the picture is stored in a form that is decoded
// whole, into {N} MB, more than the {most} MB Fernhive decodes a picture into at once. Save it
// again as an ordinary JPEG or PNG and add that"; "the picture is made of parts that hold {N}
// pixels in all, more than the {most} pixels Fernhive decodes for one picture. Save it again as a
// picture of one part and add that".
std::string why_refused(const picture_judge::Judgement& judgement);
// What the judge found, as words that follow "a picture that": "is stored in {scans} scans, more
// than Fernhive reads in one picture", "gives its {width|height|field N} twice", "holds more than
// {most} pages, or whose pages lead round in a loop", "is {width} × {height} pixels, more than the
// {most} pixels Fernhive reads in one picture", and for the other faults the words of
// `why_refused` after "the picture " and before its advice.
std::string fault_phrase(const picture_judge::Judgement& judgement);

// "the picture is {width} × {height} pixels, more than the {most} pixels Fernhive reads in one
// picture. Save a smaller copy of it and add that", the numbers in groups of three digits.
std::string too_large(Size size);

// Whether a header was read and declares more than `kMostPixels` pixels.
inline bool over_limit(const std::optional<Size>& size) { return size && size->pixels() > kMostPixels; }

}  // namespace noxel_core::picture_size
