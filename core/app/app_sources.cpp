// Sources of the open project: files and folders typed or pasted as a path, dropped files, fetched
// web pages, Notion pages, Google documents, connector reads and the step results of another
// project; the view row of one source, its removal and its role.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "sources/notion_page.hpp"
#include "sources/reader.hpp"
#include "sources/roles.hpp"
#include "store/workspace.hpp"
#include "util/artifact_name.hpp"
#include "util/data_root.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/hosts.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

// Test seam: a test program may define this function to act on the files between the walk of a
// folder intake and the reads (to swap a folder for a link there). It is weak and nothing in the
// shipped program defines it, so there it is never called.
extern "C" void noxel_intake_walked() __attribute__((weak));
// Test seam of the same kind: called before the intake item of this index is prepared.
extern "C" void noxel_intake_preparing(std::size_t index) __attribute__((weak));

namespace noxel_core::app {

namespace say {

constexpr std::string_view kTypeAPath = "type or paste the path of a file or a folder";
std::string nothing_at(const fs::path& path) { return fmt::format("nothing at {}. Check the path", path.string()); }
std::string not_regular(std::string_view name) { return fmt::format("{} is not a regular file", name); }
std::string too_big(std::string_view name, std::uint64_t bytes) {
  return fmt::format("{} is {} MB and the limit is {} MB", name, bytes / 1'048'576, sources::kMostBytes / 1'048'576);
}
std::string empty_folder(std::string_view folder) {
  return fmt::format("no files NOXEL can read in {}. It reads {}", folder, sources::kReadableList);
}
std::string data_folder(std::string_view name) {
  return fmt::format(
      "{} is Fernhive's own data folder, which holds its projects, so it is not read as a source. Add sources from "
      "elsewhere",
      name);
}
std::string in_data_folder(std::string_view name) {
  return fmt::format(
      "{} is inside Fernhive's own data folder, which holds its projects, so it is not read as a source. Add sources "
      "from elsewhere",
      name);
}
std::string held(std::string_view name) {
  return fmt::format(
      "{} is a file of a project's journal, which Fernhive keeps open, so it is not read as a source. Add sources "
      "from elsewhere",
      name);
}
std::string more_refused(std::size_t count, std::string_view folder) {
  if (count == 1) return fmt::format("1 more file in {} was not added", folder);
  return fmt::format("{} more files in {} were not added", count, folder);
}
constexpr std::string_view kNotNotion =
    "That is not a Notion page link. Copy the page's link in Notion and paste it here";
constexpr std::string_view kNotGoogle =
    "That is not a Google Docs link. Open the document and copy the address from the browser";
constexpr std::string_view kConnectGoogle = "Connect Google Docs in Settings first";
constexpr std::string_view kGoogleUnreadableSignIn =
    "The saved Google sign-in is not readable. Connect Google Docs again in Settings";
constexpr std::string_view kGoogleHidden =
    "Google Docs would not show that document. Check you can open it with the Google account you connected";
constexpr std::string_view kGoogleUnreadable = "Google's answer was not readable";
constexpr std::string_view kSourcesUsed =
    "a step has already used these sources, so none can be removed. Use Start over to set up a new project "
    "without them";
std::string not_a_source(std::string_view id) {
  return fmt::format("{} is not a file in this project", text::debug_quote(id));
}
std::string not_a_role(std::string_view role) {
  return fmt::format("{} is not a role. Use evidence, requirements, or template", text::debug_quote(role));
}
constexpr std::string_view kFromItself = "a project cannot take results from itself";

}  // namespace say

namespace {

constexpr std::uint64_t kFolderBudget = 209'715'200;
constexpr std::size_t kMostFolderFiles = 200;
constexpr int kDeepestFolder = 5;
constexpr std::size_t kFileNameChars = 80;
constexpr std::string_view kNotionSite = "https://www.notion.so";

// How many refused files a folder's answer names; the rest are counted in one line.
constexpr std::size_t kMostNamed = 20;

// One entry a folder intake found: a file to read, or Fernhive's own data folder, which is never
// entered.
struct Found {
  std::string relative;
  bool data_folder = false;
};

// The files a folder intake takes: sorted entries, no dot names and no links, readable types only
// below the chosen folder, at most 200 files and 200 MiB in all. Each is found as a name below the
// open top folder ("sub/deep.md"), and read through that folder later, so a folder swapped for a
// link after the walk is refused rather than followed. A folder that is the held data folder
// (however it is reached: the folder itself, or another mount of it) is listed as found, to be
// named in the answer, and never entered.
struct FolderWalk {
  std::uint64_t budget = kFolderBudget;
  std::vector<Found> found;

  // `dir` is the open folder at `below` (empty for the top); what is below it is looked at and
  // entered relative to it, never through a link.
  void walk(const folder::Folder& dir, const std::string& below, int depth) {
    auto names = dir.names();
    if (!names) return;
    for (const std::string& name : *names) {
      if (found.size() >= kMostFolderFiles) return;
      if (name.empty() || name.front() == '.') continue;
      auto info = dir.look(name);
      if (!info) continue;
      const std::string relative = below.empty() ? name : below + "/" + name;
      if (S_ISREG(info->st_mode)) {
        if (depth >= 1 && !sources::readable(text::valid_utf8(name))) continue;
        const auto size = static_cast<std::uint64_t>(info->st_size);
        if (size > budget) continue;
        budget -= size;
        found.push_back({relative});
      } else if (S_ISDIR(info->st_mode) && data_root::is_held(*info)) {
        found.push_back({relative, true});
      } else if (S_ISDIR(info->st_mode) && depth <= kDeepestFolder) {
        if (auto inner = dir.folder(name)) walk(*inner, relative, depth + 1);
      }
    }
  }

  // Whether the folder holds anything its answer can name: a file of a kind NOXEL reads, or the
  // data folder.
  bool anything_to_name() const {
    return std::ranges::any_of(found, [](const Found& f) {
      return f.data_folder || sources::readable(text::valid_utf8(f.relative));
    });
  }
};

// Whether intake reads a file of this name as a PDF.
bool is_pdf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && text::to_lower(name.substr(dot + 1)) == "pdf";
}

// One file read for intake, named `name`: the entry `relative` below the open folder `dir`, reached
// without following a link at any level. It is looked at before it is opened
// (folder::Folder::open_regular): anything but a regular file (a FIFO, a device, a socket, a link)
// is refused without being opened, and so is a file that a journal of this process holds, however
// it is reached (a hard link, another mount).
IntakeItem read_one(const folder::Folder& dir, std::string_view relative, std::string name) {
  auto opened = dir.open_regular(relative);
  if (!opened) {
    const fd::ReadFailure& failure = opened.error();
    switch (failure.kind) {
      case fd::ReadError::NotRegular: return {name, fail(say::not_regular(name))};
      case fd::ReadError::Held: return {name, fail(say::held(name))};
      case fd::ReadError::TooLarge: return {name, fail(say::too_big(name, sources::kMostBytes + 1))};
      case fd::ReadError::System: break;
    }
    if (failure.error == ELOOP) return {name, fail(say::not_regular(name))};
    return {name, fail(fmt::format("{}: {}", name, failure.message))};
  }
  auto& [file, info] = *opened;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > sources::kMostBytes) return {name, fail(say::too_big(name, size))};
  // A PDF, and any file the reader process or the old Word converter reads that is too long to
  // travel in the reader's request, is taken in where it lies: it is copied once into a sealed file
  // in memory, which the reader or the converter reads through its descriptor and which is stored
  // (a PDF's bytes are never held whole).
  if (is_pdf(name) || (sources::read_through_descriptor(name) && size > reader::kMostInline))
    return {std::move(name), sources::SourceFile::adopt(std::move(file), info)};
  auto bytes = fd::read_all(file.get(), fd::ReadLimit{sources::kMostBytes});
  if (bytes) return {std::move(name), std::move(*bytes)};
  if (bytes.error().kind == fd::ReadError::TooLarge) return {name, fail(say::too_big(name, sources::kMostBytes + 1))};
  return {name, fail(fmt::format("{}: {}", name, bytes.error().message))};
}

// The characters of a title that may name a file: letters, digits, spaces, "-" and "_", the first
// 80 of them, trimmed; `fallback` when nothing is left. Ends in ".md".
std::string title_file_name(std::string_view title, std::string_view fallback) {
  std::string kept;
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < title.size() && count < kFileNameChars) {
    const char32_t c = text::next_scalar(title, at);
    if (text::is_alphanumeric(c) || c == U' ' || c == U'-' || c == U'_') {
      text::append_utf8(kept, c);
      ++count;
    }
  }
  std::string_view trimmed = text::trim(kept);
  return fmt::format("{}.md", trimmed.empty() ? fallback : trimmed);
}

json::Value string_list(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

json::Value intake_answer(json::Value added, json::Value skipped) {
  json::Value answer = json::Value::object();
  answer["added"] = std::move(added);
  answer["skipped"] = std::move(skipped);
  return answer;
}

json::Value skip(std::string_view name, std::string_view reason) {
  return json::Value{{"name", std::string(name)}, {"reason", std::string(reason)}};
}

// {chars, flags, notes, source, title}: the answer of a Notion or Google import.
json::Value service_answer(const sources::Summary& stored, std::string_view title, std::string_view body,
                           const std::vector<std::string>& notes) {
  json::Value answer = json::Value::object();
  answer["source"] = stored.id;
  answer["title"] = std::string(title);
  answer["chars"] = text::scalar_count(body);
  answer["notes"] = string_list(notes);
  answer["flags"] = string_list(stored.flags);
  return answer;
}

Result<sources::SourceStore> open_store(const App& app) {
  const fs::path project = TRY(app.project_root());
  return sources::SourceStore::open(project);
}

// Commits one prepared item to the open store and adds its row to `answer`'s added or skipped.
void keep_in(sources::SourceStore& store, PreparedItem item, json::Value& answer) {
  if (!item.prepared) {
    answer["skipped"].push_back(skip(item.name, item.prepared.error()));
    return;
  }
  // The characters of its text, counted while the text is in hand: a step is given at most the
  // first context::kFileLimit of them, so the page can say at once when the rest never reaches one.
  std::uint64_t chars = 0;
  for (const auto& page : item.prepared->pages) chars += text::scalar_count(page);
  auto stored = store.commit(std::move(*item.prepared));
  if (stored) {
    json::Value row = App::source_view(store.root, **stored);
    row["chars"] = chars;
    answer["added"].push_back(std::move(row));
  } else {
    answer["skipped"].push_back(skip(item.name, App::import_problem(item.name, stored.error())));
  }
}

// Whether a source id names a folder of the project's sources: "src-" and digits.
bool source_id_form(std::string_view id) {
  if (!id.starts_with("src-") || id.size() == 4) return false;
  return std::ranges::all_of(id.substr(4), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<ReadList> App::read_source_path(std::string_view typed, const fs::path& home) {
  std::string_view cleaned = text::trim(typed);
  while (!cleaned.empty() && (cleaned.front() == '"' || cleaned.front() == '\'')) cleaned.remove_prefix(1);
  while (!cleaned.empty() && (cleaned.back() == '"' || cleaned.back() == '\'')) cleaned.remove_suffix(1);
  std::string text(text::trim(cleaned));
  if (text.size() > 6 && text.starts_with("file://")) text = percent_decode(std::string_view(text).substr(7));
  if (text.empty()) return fail(std::string(say::kTypeAPath));
  const fs::path path = text.starts_with("~/") ? home / text.substr(2) : fs::path(text);

  auto info = fd::look(path);
  if (!info) return fail(say::nothing_at(path));
  ReadList list;
  if (S_ISDIR(info->st_mode)) {
    FolderWalk walk;
    auto top = folder::Folder::open(path);
    // Nothing inside the data folder is read, whichever way the path went there.
    if (top) {
      const data_root::Where where = data_root::where(top->get());
      if (where == data_root::Where::Is) return fail(say::data_folder(path.string()));
      if (where == data_root::Where::Inside) return fail(say::in_data_folder(path.string()));
      walk.walk(*top, "", 0);
    }
    if (!walk.anything_to_name()) return fail(say::empty_folder(path.string()));
    if (noxel_intake_walked) noxel_intake_walked();
    for (const auto& found : walk.found) {
      std::string name;
      for (const auto& part : fs::path(found.relative)) {
        if (!name.empty()) name += " - ";
        name += text::valid_utf8(part.native());
      }
      if (found.data_folder)
        list.items.emplace_back(name, fail(say::data_folder(name)));
      else
        list.items.push_back(read_one(*top, found.relative, std::move(name)));
    }
    list.folder = path.string();
    return list;
  }
  // The folders on the way to a file the person named are theirs to link; the file itself is
  // read without following a link.
  std::string name = path.filename().native();
  const std::string shown = text::valid_utf8(name);
  auto holder = folder::Folder::open_following(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!holder) return fail(say::nothing_at(path));
  if (data_root::where(holder->get()) != data_root::Where::Outside)
    list.items.emplace_back(shown, fail(say::in_data_folder(shown)));
  else
    list.items.push_back(read_one(*holder, name, shown));
  return list;
}

std::vector<PreparedItem> App::prepare_files(std::vector<IntakeItem> items) {
  std::vector<PreparedItem> out;
  out.reserve(items.size());
  prepare_each(std::move(items), [&](PreparedItem item) {
    out.push_back(std::move(item));
    return true;
  });
  return out;
}

void App::prepare_each(std::vector<IntakeItem> items, const std::function<bool(PreparedItem)>& each,
                       const IntakeProgress& progress, const quitting::Switch& quit) {
  // One reader process serves the whole list, one file after another, each sent to it while it
  // still reads the ones before.
  reader::Session reading;
  reading.watch(quit);
  const sources::Recognition recognition = sources::Recognition::shared();
  std::vector<reader::Coming> coming;
  // Each item's place among the expected documents, if it is one: the session is told when the
  // item's turn comes, so nothing of an item whose bytes moved on is ever sent ahead.
  std::vector<std::optional<std::size_t>> place(items.size());
  for (std::size_t at = 0; at < items.size(); ++at) {
    const auto& item = items[at];
    if (!item.bytes) continue;
    // A file taken in where it lies goes in its turn; bytes in memory may go ahead, from where they
    // are kept until the item's turn.
    auto document = item.file ? sources::coming_to_reader(item.name, item.file->size(), {})
                              : sources::coming_to_reader(item.name, item.bytes->size(), *item.bytes);
    if (!document) continue;
    place[at] = coming.size();
    coming.push_back(std::move(*document));
  }
  reading.expect(std::move(coming));
  for (std::size_t at = 0; at < items.size(); ++at) {
    auto& item = items[at];
    if (progress) progress(at, items.size(), item.name);
    if (place[at]) reading.reach(*place[at]);
    if (noxel_intake_preparing) noxel_intake_preparing(at);
    if (!item.bytes) {
      if (!each({std::move(item.name), fail(std::move(item.bytes).error())})) return;
      continue;
    }
    // The file's bytes move on into the prepared source: a large file is never held twice, and a
    // file taken in where it lies is never held whole.
    auto prepared = item.file ? sources::prepare_file(item.name, std::move(*item.file), {}, "", recognition, reading)
                              : sources::prepare(item.name, std::move(*item.bytes), {}, "", recognition, reading);
    // Handed on at once: the next file is read only after this one's text is kept or let go.
    bool more = true;
    if (prepared)
      more = each({std::move(item.name), std::move(*prepared)});
    else
      more = each({item.name, fail(import_problem(item.name, prepared.error()))});
    if (!more) return;
  }
}

Result<json::Value> App::keep_prepared(std::vector<PreparedItem> items) {
  json::Value answer = intake_answer(json::Value::array(), json::Value::array());
  if (!studio) return fail(std::string(kNoProject));
  auto store = TRY(open_store(*this));
  for (auto& item : items) keep_in(store, std::move(item), answer);
  return answer;
}

Result<void> App::keep_prepared_into(PreparedItem item, Keeping& keeping) {
  if (keeping.answer.is_null()) keeping.answer = intake_answer(json::Value::array(), json::Value::array());
  if (!studio) return fail(std::string(kNoProject));
  // The intake's list of sources stands while no other work changed a project's sources.
  if (!keeping.store || keeping.store->root != studio->project().root() || keeping.writes != sources::store_writes()) {
    keeping.store.reset();
    keeping.store = TRY(open_store(*this));
  }
  keep_in(*keeping.store, std::move(item), keeping.answer);
  keeping.writes = sources::store_writes();
  return {};
}

Result<json::Value> App::folder_result(json::Value answer, const std::optional<std::string>& folder) {
  if (!folder) return answer;
  const auto added = answer.find("added");
  const auto skipped = answer.find("skipped");
  const bool kept = added != answer.end() && added->is_array() && !added->empty();
  const bool refused = skipped != answer.end() && skipped->is_array() && !skipped->empty();
  if (!kept && !refused) return fail(say::empty_folder(*folder));
  // Each refused file is named with its own sentence, up to a number that a page can show.
  if (refused && skipped->size() > kMostNamed) {
    const std::size_t rest = skipped->size() - kMostNamed;
    skipped->erase(skipped->begin() + static_cast<std::ptrdiff_t>(kMostNamed), skipped->end());
    skipped->push_back(skip(*folder, say::more_refused(rest, *folder)));
  }
  return answer;
}

Result<json::Value> App::keep_page(std::string_view typed, const Result<webpage::Page>& page) {
  if (!studio) return fail(std::string(kNoProject));
  const std::string address(text::trim(typed));
  if (!page)
    return intake_answer(json::Value::array(), json::Value::array({skip(address, page.error())}));
  auto store = TRY(open_store(*this));
  auto stored = store.import_with(page->name, page->bytes, page->notes, page->origin);
  if (!stored)
    return intake_answer(json::Value::array(),
                         json::Value::array({skip(address, import_problem(page->name, stored.error()))}));
  return intake_answer(json::Value::array({source_view(store.root, *stored)}), json::Value::array());
}

Result<ServiceDocument> App::fetch_notion_page(const fs::path& project, connector::Connectors& connectors,
                                               const connector::Transport& transport,
                                               const connector::Credentials& credentials, std::string_view link) {
  const auto id = notion_page::page_id(link);
  if (!id) return fail(std::string(say::kNotNotion));
  notion_page::Read page =
      TRY(notion_page::read(notion_page::through_connector(connectors, transport, credentials), *id));
  ServiceDocument read;
  read.project = project;
  read.file = title_file_name(page.title, "Notion page");
  read.origin = fmt::format("{}/{}", kNotionSite, *id);
  read.title = std::move(page.title);
  read.text = std::move(page.text);
  read.notes = std::move(page.notes);
  return read;
}

Result<json::Value> App::read_notion_page(connector::Connectors& connectors, const connector::Transport& transport,
                                          const connector::Credentials& credentials, std::string_view link) {
  const fs::path project = TRY(project_root());
  const ServiceDocument read = TRY(fetch_notion_page(project, connectors, transport, credentials, link));
  return keep_service_document(read);
}

Result<ServiceDocument> App::fetch_google_doc(const fs::path& projects, const fs::path& project,
                                              const connector::Transport& transport, const google_docs::FormPost& poster,
                                              const connector::Credentials& credentials, std::string_view link) {
  const auto id = google_docs::doc_id(link);
  if (!id) return fail(std::string(say::kNotGoogle));
  const auto saved = TRY(credentials.get("google-docs"));
  if (!saved) return fail(std::string(say::kConnectGoogle));
  const auto refresh = google_docs::from_store(saved->secret);
  if (!refresh) return fail(std::string(say::kGoogleUnreadableSignIn));
  const google_docs::Client client = TRY(google_docs::load_client(projects.parent_path()));
  const std::string token = TRY(google_docs::access_token(poster, client, *refresh));

  connector::Request request{fmt::format("https://{}/v1/documents/{}", hosts::kGoogleDocsApi, *id),
                             {{"Authorization", fmt::format("Bearer {}", token)}}};
  auto response = transport.get(request);
  if (!response) return fail(fmt::format("Google Docs could not be reached: Network({})", text::debug_quote(response.error().text)));
  if (response->status == 403 || response->status == 404) return fail(std::string(say::kGoogleHidden));
  if (response->status != 200)
    return fail(fmt::format("Google Docs could not read the document (status {})", response->status));
  const auto document = json::Value::parse(response->body, nullptr, false);
  if (document.is_discarded()) return fail(std::string(say::kGoogleUnreadable));
  google_docs::Markdown markdown = google_docs::to_markdown(document);
  ServiceDocument read;
  read.project = project;
  read.file = title_file_name(markdown.title, "Google Doc");
  read.origin = fmt::format("https://{}/document/d/{}", hosts::kGoogleDocs, *id);
  read.title = std::move(markdown.title);
  read.text = std::move(markdown.text);
  read.notes = std::move(markdown.notes);
  return read;
}

Result<json::Value> App::read_google_doc(const connector::Transport& transport, const google_docs::FormPost& poster,
                                         const connector::Credentials& credentials, std::string_view link) {
  const fs::path project = TRY(project_root());
  const ServiceDocument read = TRY(fetch_google_doc(root, project, transport, poster, credentials, link));
  return keep_service_document(read);
}

Result<ServiceDocument> App::fetch_connector(const fs::path& project, connector::Connectors& connectors,
                                             const connector::Transport& transport,
                                             const connector::Credentials& credentials, std::string_view name,
                                             std::string_view path) {
  auto body = connectors.read(transport, credentials, name, path);
  if (!body) return fail(body.error().to_string());
  const std::string_view start = text::trim_start(*body);
  const bool structured = !start.empty() && (start.front() == '[' || start.front() == '{');
  ServiceDocument read;
  read.project = project;
  read.file = fmt::format("{}-{}.{}", name, hash::sha256_hex(path).substr(0, 8), structured ? "json" : "txt");
  read.text = std::move(*body);
  return read;
}

Result<json::Value> App::read_connector(connector::Connectors& connectors, const connector::Transport& transport,
                                        const connector::Credentials& credentials, std::string_view name,
                                        std::string_view path) {
  const fs::path project = TRY(project_root());
  const ServiceDocument read = TRY(fetch_connector(project, connectors, transport, credentials, name, path));
  return keep_service_document(read);
}

Result<json::Value> App::keep_service_document(const ServiceDocument& read) {
  const fs::path project = TRY(project_root());
  // What was read for one project is never kept in another.
  if (project.lexically_normal() != read.project.lexically_normal()) return fail(std::string(kElsewhere));
  auto store = TRY(open_store(*this));
  auto stored = store.import_with(read.file, read.text, read.notes, read.origin);
  if (!stored) return fail(stored.error().debug());
  if (read.title) return service_answer(*stored, *read.title, read.text, read.notes);
  json::Value answer = json::Value::object();
  answer["source"] = stored->id;
  answer["name"] = stored->name;
  answer["chars"] = text::scalar_count(read.text);
  answer["flags"] = string_list(stored->flags);
  return answer;
}

namespace {

// What a source's row shows of the source itself.
json::Value source_row(const sources::Summary& snapshot) {
  json::Value row = json::Value::object();
  row["id"] = snapshot.id;
  row["name"] = snapshot.name;
  row["bytes"] = snapshot.bytes;
  row["pages"] = snapshot.page_count;
  row["flags"] = string_list(snapshot.flags);
  row["suspicious"] = string_list(snapshot.suspicious);
  row["origin"] = snapshot.origin;
  row["title"] = snapshot.title ? json::Value(*snapshot.title) : json::Value(nullptr);
  return row;
}

}  // namespace

json::Value App::source_view(const fs::path& project, const sources::Summary& snapshot) {
  return source_view(roles::Roles::open(project), snapshot);
}

json::Value App::source_view(const Result<roles::Roles>& roles, const sources::Summary& snapshot) {
  json::Value row = source_row(snapshot);
  if (!roles) {
    row["role"] = "evidence";
    row["role_chosen"] = false;
  } else if (auto chosen = roles->get(snapshot.id)) {
    row["role"] = std::string(roles::name(*chosen));
    row["role_chosen"] = true;
  } else {
    row["role"] = std::string(roles::name(roles::suggest(snapshot)));
    row["role_chosen"] = false;
  }
  return row;
}

Result<void> App::remove_source(std::string_view id) {
  if (!studio) return fail(std::string(kNoProject));
  if (!TRY(studio->project().artifacts()).empty()) return fail(std::string(say::kSourcesUsed));
  const fs::path folder = studio->project().root() / "sources" / std::string(id);
  // Looked at and removed inside sources/ as opened, never through a link in its place.
  auto sources = ::noxel_core::folder::Folder::open(folder.parent_path());
  if (!sources && errno == ELOOP) return fail(staging::linked_folder(folder.parent_path()));
  if (!source_id_form(id) || !sources) return fail(say::not_a_source(id));
  if (auto info = sources->look(id); !info || !S_ISDIR(info->st_mode)) return fail(say::not_a_source(id));
  auto removed = staging::remove_tree(folder);
  sources::forget_source(studio->project().root(), id);
  return removed;
}

Result<void> App::set_source_role(std::string_view id, std::string_view role) {
  roles::Role chosen;
  if (role == "evidence")
    chosen = roles::Role::Evidence;
  else if (role == "requirements")
    chosen = roles::Role::Requirements;
  else if (role == "template")
    chosen = roles::Role::Template;
  else
    return fail(say::not_a_role(role));
  auto store = TRY(open_store(*this));
  if (std::ranges::none_of(store.snapshots, [&](const auto& s) { return s.id == id; }))
    return fail(say::not_a_source(id));
  auto roles = TRY(roles::Roles::open(store.root));
  return roles.set(id, chosen);
}

Result<std::vector<StepResult>> App::results_of(std::string_view other) const {
  if (!workspace::valid_name(other)) return fail(say::invalid_name(other));
  const workspace::Project project = TRY(workspace::Project::open(root / std::string(other)));
  const flow::Studio ledger = TRY(flow::Studio::open(project, clock));
  const auto records = TRY(project.artifacts());
  const auto& plan = ledger.plan();
  std::vector<StepResult> results;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    auto name = record.find("name");
    auto file = record.find("file");
    if (name == record.end() || file == record.end() || !name->is_string() || !file->is_string()) continue;
    const std::string entry = name->get<std::string>();
    const std::string stored = file->get<std::string>();
    if (!workspace::Project::artifact_file_name(stored)) continue;
    StepResult result{entry, entry, stored};
    if (plan)
      for (const auto& stage : plan->stages)
        if (artifact_name(stage.id) == entry) {
          result.stage = stage.id;
          result.title = stage.title;
          break;
        }
    auto same = std::ranges::find(results, result.stage, &StepResult::stage);
    if (same != results.end()) {
      same->title = std::move(result.title);
      same->file = std::move(result.file);
    } else {
      results.push_back(std::move(result));
    }
  }
  return results;
}

Result<json::Value> App::project_results(std::string_view other) const {
  const auto results = TRY(results_of(other));
  const auto project = workspace::Project::open(root / std::string(other));
  json::Value out = json::Value::array();
  for (const auto& result : results) {
    std::size_t chars = 0;
    if (project)
      if (auto bytes = project->read_artifact(result.file); bytes && text::is_valid_utf8(*bytes))
        chars = text::scalar_count(*bytes);
    out.push_back(json::Value{{"stage", result.stage}, {"title", result.title}, {"chars", chars}});
  }
  return out;
}

Result<json::Value> App::add_source_results(std::string_view other, std::span<const std::string> stages) {
  if (open && *open == other) return fail(std::string(say::kFromItself));
  const auto results = TRY(results_of(other));
  if (!studio) return fail(std::string(kNoProject));
  auto store = TRY(open_store(*this));
  const workspace::Project source_project = TRY(workspace::Project::open(root / std::string(other)));
  json::Value added = json::Value::array();
  json::Value skipped = json::Value::array();
  for (const auto& stage : stages) {
    auto found = std::ranges::find(results, stage, &StepResult::stage);
    if (found == results.end()) {
      skipped.push_back(skip(fmt::format("{}-{}", other, stage),
                             fmt::format("{} has no result for the step {}", other, stage)));
      continue;
    }
    auto body = source_project.read_artifact(found->file);
    if (!body) return fail(fmt::format("{}: {}", other, body.error()));
    const std::string content = fmt::format(
        "Results from the project \"{}\", step \"{}\". These results were written by AI models and not checked "
        "by a person, so treat them as evidence to question, not as facts.\n\n{}",
        other, found->title, *body);
    const std::string file = fmt::format("{}-{}.md", other, stage);
    auto stored = store.import_with(file, content, {}, fmt::format("project {}, step {}", other, stage));
    if (stored)
      added.push_back(source_view(store.root, *stored));
    else
      skipped.push_back(skip(file, import_problem(file, stored.error())));
  }
  if (!added.empty() && open) {
    const auto theirs = linked_from(root, other);
    if (std::ranges::find(theirs, *open) == theirs.end()) {
      auto mine = linked_from(root, *open);
      if (std::ranges::find(mine, other) == mine.end()) {
        mine.emplace_back(other);
        TRY_VOID(write_links(mine));
      }
    }
  }
  return intake_answer(std::move(added), std::move(skipped));
}

}  // namespace noxel_core::app
