#include "sources/logo_png.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "sources/confiner.hpp"
#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "sources/picture_size.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/sanitized.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace noxel_core::logo_png {
namespace {

// The converter's wall time: a logo is small, so a picture that needs more is refused.
constexpr std::chrono::seconds kConvertLimit{20};
// What the converter writes before the PNG's base64.
constexpr std::string_view kDataUri = "data:image/png;base64,";
// The room for the first line of the confining program (sandbox::report), and who it is.
constexpr std::size_t kEnteredLine = 64;
constexpr std::string_view kWho = "the picture converter";

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The converter's coder for a file name's extension, or empty for a picture it will not take.
std::string coder_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string kind = text::ascii_lower(file_name.substr(dot + 1));
  if (kind == "jpg" || kind == "jpeg") return "jpeg";
  if (kind == "gif") return "gif";
  if (kind == "tif" || kind == "tiff") return "tiff";
  if (kind == "bmp") return "bmp";
  return {};
}

}  // namespace

bool has_png_signature(std::string_view bytes, std::size_t length) {
  if (length > sizeof kPngSignature || bytes.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(bytes[i]) != kPngSignature[i]) return false;
  return true;
}

std::optional<fs::path> find_converter() {
  constexpr const char* kConvert = "/usr/bin/convert";  // Debian's imagemagick package
  if (auto st = fd::status(kConvert); st && S_ISREG(st->st_mode) && fd::may_execute(kConvert)) return fs::path(kConvert);
  return std::nullopt;
}

Result<std::string> to_png(std::string_view file_name, std::string_view bytes,
                           const std::optional<fs::path>& converter, const fs::path& confiner) {
  // Judged whole (every scan, frame and directory) before the converter sees it.
  const picture_judge::Judgement judgement = picture_judge::judge(bytes);
  if (const auto& size = judgement.size; size && (size->width > kMostSide || size->height > kMostSide))
    return fail(fmt::format("{}: the logo is {} × {} pixels, and a logo may be at most {} pixels on each side", file_name,
                            text::grouped(size->width), text::grouped(size->height), text::grouped(kMostSide)));
  if (judgement.refused()) return fail(fmt::format("{}: {}", file_name, picture_size::why_refused(judgement)));
  if (has_png_signature(bytes)) return std::string(bytes);
  const std::string coder = coder_for(file_name);
  if (coder.empty()) return fail(fmt::format("{}: a logo is read from a PNG, JPEG, GIF, TIFF or BMP picture", file_name));
  if (!converter) return fail(fmt::format("{}: there is no picture converter to make the logo a PNG", file_name));
  if (bytes.empty()) return fail(fmt::format("{}: the logo is empty", file_name));
  const auto unconverted = [&] { return fail(fmt::format("{}: the logo could not be made a PNG", file_name)); };
  // The picture as a sealed file in memory: the converter reads its coders' pictures only from a
  // file it can seek in. Of a GIF of several frames only the first is given: the converter reads
  // every frame it is given.
  const std::optional<std::string> first = picture_judge::first_frame(bytes, judgement);
  auto picture = channel::sealed_file("logo", first ? std::string_view(*first) : bytes);
  if (!picture || !fd::rewind(picture->get())) return unconverted();
  // "[0]" takes the first frame of an animated picture; the limits keep a hostile picture from
  // taking the machine's memory or disk, and one thread keeps the converter within the address
  // space the confinement gives it (each thread reserves its own stack and heap).
  const std::vector<std::string> args = {"-limit", "memory", "256MiB", "-limit", "map", "512MiB",
                                         "-limit", "area", "128MP", "-limit", "disk", "1GiB",
                                         "-limit", "thread", "1", coder + ":fd:0[0]", "inline:png:-"};
  spawn::Command command;
  std::shared_ptr<const trust::Program> confining;
  if (confiner.empty()) {
    command.program = *converter;
    command.args = args;
  } else {
    auto runs = confiner::runnable(confiner);
    if (!runs) return trust::refusal(runs.error()) ? fail(fmt::format("{}: {}", file_name, runs.error())) : unconverted();
    if (auto judged = confiner::judge_converter(*converter); !judged)
      return fail(fmt::format("{}: {}", file_name, judged.error()));
    confining = std::move(*runs);
    command.held = confining.get();
    command.program = confiner;
    command.args = {"--picture", converter->string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
  }
  command.input = spawn::Stream::to(picture->get());
  command.output = spawn::Stream::pipe();
  command.error = spawn::Stream::pipe();
  if (!confiner.empty()) command.environment = sanitized::environment();
  spawn::Capture capture;
  // What the confining program entered, and the data URI of the largest PNG a logo may be, each
  // with a line feed.
  capture.output_cap = kEnteredLine + kDataUri.size() + (kMostBytes + 2) / 3 * 4 + 2;
  capture.stop_past_cap = true;
  capture.error_cap = helper_stop::kErrorTail;
  capture.error_last = true;
  capture.limit = kConvertLimit;
  auto ran = spawn::run(command, capture);
  if (!ran) return unconverted();
  // The confining program's first line says what it entered, before the converter's output.
  const std::size_t line_end = ran->output.find('\n');
  const std::string_view first_line = std::string_view(ran->output).substr(0, line_end);
  if (const auto entered = confiner.empty() ? std::nullopt : helper_entered::parse(first_line)) {
    helper_entered::shared().heard(kWho, *entered);
    ran->output.erase(0, line_end == std::string::npos ? line_end : line_end + 1);
  }
  if (ran->output_past_cap) {
    helper_stop::tell_end(kWho, file_name, "convert",
                          {helper_stop::End::Kind::Ended, 0, "it wrote more than the largest logo"}, ran->error);
  } else if (!ran->succeeded()) {
    const bool exited = WIFEXITED(ran->status);
    helper_stop::tell_end(kWho, file_name, "convert",
                          helper_stop::from_run(ran->timed_out, exited ? 0 : WTERMSIG(ran->status),
                                                exited ? WEXITSTATUS(ran->status) : 0),
                          ran->error);
  }
  if (!ran->succeeded() || ran->output_past_cap || !ran->output.starts_with(kDataUri)) return unconverted();
  std::string_view encoded = std::string_view(ran->output).substr(kDataUri.size());
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.remove_suffix(1);
  auto png = text::from_base64(encoded);
  if (!png || png->size() > kMostBytes) return unconverted();
  return std::move(*png);
}

}  // namespace noxel_core::logo_png
