#include "sources/ocr.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process/helper.hpp"
#include "sources/helper_entered.hpp"
#include "sources/helper_stop.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::ocr {
namespace {

// Reads one answer line into `answer`; anything but the expected shapes is passed over.
void read_answer_line(std::string_view line, Answer& answer) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return;
  if (auto error = value.find("error"); error != value.end() && error->is_string()) {
    answer.error = error->get<std::string>();
    return;
  }
  if (auto entered = value.find("entered"); entered != value.end() && entered->is_string()) {
    answer.entered = sandbox::parse_report(entered->get<std::string>());
    return;
  }
  auto page = value.find("page");
  auto words = value.find("text");
  if (page == value.end() || words == value.end() || !words->is_string()) return;
  std::uint64_t number = 0;
  if (page->is_number_unsigned()) {
    number = page->get<std::uint64_t>();
  } else if (page->is_number_integer() && page->get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(page->get<std::int64_t>());
  } else {
    return;
  }
  answer.pages.emplace_back(number, words->get<std::string>());
}

bool statvfs_noexec(const fs::path& folder) { return fd::mounted_noexec(folder).value_or(false); }

// The helper's environment: what one picture, page or warm-up may use.
std::vector<std::string> work_environment(std::chrono::milliseconds cpu, std::size_t memory) {
  return {fmt::format("NOXEL_OCR_CPU_MS={}", std::max<std::int64_t>(cpu.count(), 1)),
          fmt::format("NOXEL_OCR_MEMORY={}", memory)};
}

// Runs the helper for one picture or a list of pages, the sealed file `input` its standard input
// (read from its start), keeping the last of its error output.
Result<helper::Output> run_helper(const trust::Program& program, const std::vector<std::string>& args, int input,
                                  std::chrono::milliseconds limit, std::size_t cap,
                                  const std::vector<std::string>& environment, const quitting::Switch* quit) {
  helper::Options options;
  options.held = &program;
  options.quit = quit;
  options.error_cap = helper_stop::kErrorTail;
  options.error_last = true;
  options.input = input;
  return helper::run(program.path(), args, limit, cap, environment, options);
}

constexpr std::string_view kWho = "the text reader";

// Hears what one run of the helper said: what it entered, and (to the log) how it ended when it
// did not end in plain success.
void heard(const helper::Output& out, const Answer& answer, std::string_view on) {
  if (answer.entered) helper_entered::shared().heard(kWho, *answer.entered);
  // A run the program stopped because it stops is no end to tell.
  if (!out.success && !out.quit)
    helper_stop::tell_end(kWho, on, "noxel-ocr", helper_stop::from_run(out.timed_out, out.signal, out.exit_code),
                          out.error);
}

// Whether a run that a signal ended was ended by a limit (rather than a crash).
bool ended_by_limit(const helper::Output& out) { return helper_stop::by_limit(out.signal, out.error); }

}  // namespace

Answer parse(std::string_view output) {
  const std::string decoded = text::valid_utf8(output);
  Answer answer;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    read_answer_line(line, answer);
  }
  return answer;
}

std::string page_argument(std::span<const std::uint64_t> pages) {
  std::string out;
  for (std::uint64_t page : pages) {
    if (!out.empty()) out += ',';
    out += std::to_string(page);
  }
  return out;
}

std::chrono::milliseconds Limits::pdf(std::size_t pages) const {
  // Computed in whole pages up to the point where the cap holds anyway, so no product overflows.
  const auto per_page = std::max<std::int64_t>(pdf_per_page.count(), 1);
  const auto room = std::max<std::int64_t>(pdf_most.count() - pdf_base.count(), 0);
  if (pages > static_cast<std::size_t>(room / per_page)) return pdf_most;
  return std::min(pdf_per_page * static_cast<std::int64_t>(pages) + pdf_base, pdf_most);
}

Helper::Helper(Config config) : config_(std::move(config)) {
  if (config_.tools.empty()) config_.tools = helper::private_folder();
  if (!config_.noexec) config_.noexec = statvfs_noexec;
}

std::string Helper::installed_name(std::string_view carried) {
  return "noxel-ocr-" + hash::sha256_hex(carried).substr(0, 16);
}

namespace {

// Whether the open file `file` holds exactly `bytes`: read through the descriptor, so that what is
// compared is what will run.
bool holds(int file, std::string_view bytes) {
  auto seen = fd::status(file);
  if (!seen || !S_ISREG(seen->st_mode) || static_cast<std::uint64_t>(seen->st_size) != bytes.size()) return false;
  auto read = fd::read_at(file, bytes.size() + 1);
  return read && *read == bytes;
}

}  // namespace

Result<trust::Program> Helper::install() {
  // The program's own private folder is the one it holds open since it was named; another folder
  // (a test's) is opened here, once.
  folder::Folder opened;
  const folder::Folder* tools = nullptr;
  const bool own = config_.tools.empty() || config_.tools == helper::private_folder();
  const fs::path folder_path = own ? helper::private_folder() : config_.tools;
  if (own) {
    tools = TRY(helper::private_tools());
  } else {
    TRY_VOID(helper::private_dir(config_.tools));
    opened = TRY(folder::Folder::open(config_.tools));
    tools = &opened;
  }
  const std::string name = installed_name(config_.carried);
  const fs::path path = folder_path / name;

  if (auto present = tools->open_file(name, O_RDONLY | O_NONBLOCK); present && holds(present->get(), config_.carried))
    return trust::Program::adopt(std::move(*present), path);

  const std::string fresh = fmt::format("noxel-ocr-new-{}", ::getpid());
  (void)tools->remove(fresh);
  fd::Fd file = TRY(tools->open_file(fresh, O_WRONLY | O_CREAT | O_EXCL, 0700));
  // Runnable by the person alone, whatever the umask took away. The copy to run is opened before
  // it takes its name, so that it is the file written here.
  auto written = fd::set_mode(file.get(), 0700);
  if (written) written = fd::write_all(file.get(), config_.carried);
  if (written) written = file.close();
  Result<fd::Fd> runs = fail(std::string());
  if (written) {
    runs = tools->open_file(fresh, O_RDONLY);
    if (!runs) written = fail(std::move(runs.error()));
  }
  if (written) written = tools->rename(fresh, *tools, name);
  if (!written) {
    file.reset();
    (void)tools->remove(fresh);
    return fail(written.error());
  }
  if (!holds(runs->get(), config_.carried)) return fail(oserror::text(EIO));
  return trust::Program::adopt(std::move(*runs), path);
}

Result<const trust::Program*> Helper::program() {
  std::call_once(installed_once_, [this] {
    Result<trust::Program> installed = install();
    // Where the tools folder's file system refuses to run programs, the copy that came with the
    // application is run instead, when it holds the carried bytes (the installed one still shows
    // that the folder is usable).
    if (installed && !config_.binaries.empty() && config_.noexec((*installed).path().parent_path())) {
      auto beside = trust::Program::open(config_.binaries / kProgramName);
      if (beside && holds(beside->get(), config_.carried)) installed = std::move(*beside);
    }
    installed_ = std::move(installed);
  });
  if (!*installed_) return fail(installed_->error());
  return &**installed_;
}

void Helper::warm() {
  std::call_once(warmed_once_, [this] {
    auto runs = program();
    if (!runs) return;
    helper::Options options;
    options.error_cap = helper_stop::kErrorTail;
    options.error_last = true;
    options.held = *runs;
    auto ran = helper::run((*runs)->path(), {"warm"}, config_.limits.warm, config_.limits.warm_cap,
                           work_environment(config_.limits.cpu_warm, config_.limits.memory), options);
    if (ran) heard(*ran, parse(ran->output), "its warm-up");
  });
}

Result<std::string> Helper::image(std::string_view bytes, std::string_view extension) {
  const trust::Program* runs = TRY(program());
  warm();
  const fd::Fd input = TRY(channel::sealed_file("picture", bytes));
  const helper::Output out =
      TRY(run_helper(*runs, {"image", std::string(extension)}, input.get(), config_.limits.image,
                     config_.limits.output_cap, work_environment(config_.limits.cpu_image, config_.limits.memory),
                     config_.quit));
  if (out.quit) return fail(std::string(kQuitting));
  Answer answer = parse(out.output);
  heard(out, answer, helper_stop::document(fmt::format("a .{} picture", extension)));
  if (out.timed_out) return fail(std::string(kPictureTooSlow));
  if (out.signal != 0) return fail(std::string(ended_by_limit(out) ? kTooMuchWork : kCrashed));
  if (answer.error) return fail(std::move(*answer.error));
  if (!answer.pages.empty()) return std::move(answer.pages.front().second);
  return fail(std::string(kNoAnswer));
}

Result<PdfAnswer> Helper::pdf(std::string_view bytes, std::span<const std::uint64_t> pages) {
  if (pages.empty()) return PdfAnswer{};
  const fd::Fd input = TRY(channel::sealed_file("pdf", bytes));
  return pdf(input.get(), pages);
}

Result<PdfAnswer> Helper::pdf(int sealed, std::span<const std::uint64_t> pages) {
  if (pages.empty()) return PdfAnswer{};
  const trust::Program* runs = TRY(program());
  warm();
  const auto environment = work_environment(config_.limits.cpu_page, config_.limits.memory);
  // One run reads the pages in the order asked. A page that a limit ends it on is given up, and a
  // fresh run reads the pages after it, within what is left of the time and output of the whole.
  const auto deadline = std::chrono::steady_clock::now() + config_.limits.pdf(pages.size());
  std::size_t output_left = config_.limits.output_cap;
  std::vector<std::uint64_t> asked(pages.begin(), pages.end());
  PdfAnswer result;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      result.incomplete = true;
      break;
    }
    const helper::Output out =
        TRY(run_helper(*runs, {"pdf", page_argument(asked)}, sealed, left, output_left, environment, config_.quit));
    Answer answer = parse(out.output);
    const std::size_t answered = answer.pages.size();
    // The page after the last one answered is the one the run ended on (the pages asked are pages
    // of the PDF, and the helper answers them in the order asked).
    const std::string on = answered < asked.size()
                               ? fmt::format("page {} of {}", asked[answered], helper_stop::document("a PDF"))
                               : helper_stop::document("a PDF");
    heard(out, answer, on);
    if (answer.error) return fail(std::move(*answer.error));
    std::move(answer.pages.begin(), answer.pages.end(), std::back_inserter(result.pages));
    if (out.timed_out || out.truncated || out.quit) {
      result.incomplete = true;
      break;
    }
    if (out.signal == 0 || answered >= asked.size()) {
      result.incomplete = answered < asked.size();
      break;
    }
    const std::uint64_t stopped = asked[answered];
    (ended_by_limit(out) ? result.too_much_work : result.crashed).push_back(stopped);
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(answered) + 1);
    if (asked.empty()) break;
    output_left -= std::min(output_left, out.output.size());
  }
  return result;
}

// ---- The program's own helper ----

namespace {

std::mutex& binaries_lock() {
  static std::mutex lock;
  return lock;
}

fs::path& binaries_setting() {
  static fs::path folder;
  return folder;
}

fs::path default_binaries() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return self.parent_path() / "binaries";
}

}  // namespace

void set_binaries(fs::path folder) {
  std::lock_guard guard(binaries_lock());
  binaries_setting() = std::move(folder);
}

Helper& shared() {
  static Helper helper([] {
    Config config;
    config.carried = carried_program();
    std::lock_guard guard(binaries_lock());
    config.binaries = binaries_setting().empty() ? default_binaries() : binaries_setting();
    return config;
  }());
  return helper;
}

Result<const trust::Program*> program() { return shared().program(); }
void warm() { shared().warm(); }
void warm_up() {
  std::thread([] { warm(); }).detach();
}
Result<std::string> image(std::string_view bytes, std::string_view extension) {
  return shared().image(bytes, extension);
}
Result<PdfAnswer> pdf(int sealed, std::span<const std::uint64_t> pages) { return shared().pdf(sealed, pages); }

}  // namespace noxel_core::ocr
