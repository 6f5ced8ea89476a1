/*
 * Builds one JSON report on the AI coding extensions found for this user. Evidence is gathered in
 * a fixed order: the globalStorage folders of each VS Code variant, the installed-extension
 * folders in the home directory, the Continue summary, then Cline's home folder. Each step looks
 * up the source in one shared list of entries and creates an entry only when no earlier step did,
 * so the first evidence decides the entry's variant and later steps mostly raise its counts. The
 * findings array runs beside it as a log of the folders met in the first two steps.
 */
#include "abacor/ingest/vscode_probe.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/foreign_files.h"
#include "abacor/paths.h"
#include "abacor/util/text.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

// The prefixes are lower case because the folder name is lowered before the comparison. They are
// compared as prefixes since an installed extension's folder name carries more after the id, such
// as its version.
constexpr std::pair<std::string_view, std::string_view> USER_EXTENSION_PREFIXES[] = {
    {"continue.continue", "continue"},
    {"github.copilot", "copilot"},
    {"github.copilot-chat", "copilot"},
    {"saoudrizwan.claude-dev", "cline"},
    {"codeium.codeium", "codeium"},
};

// The error code overload keeps a missing or unreadable path from throwing; either one reads as
// "not a directory".
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Counts direct children only. A folder that cannot be opened gives 0, and an error in mid-walk
// ends the loop with the count reached so far.
std::int64_t subfolder_count(const fs::path& p) {
  std::int64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) ++n;
  }
  return n;
}

// Entries in the order they were first created, found by source.
class Entries {
 public:
  // The pointer, like the reference from add, points into the vector, so a later add may
  // invalidate it. Callers finish with one entry before they add another.
  Json* find(std::string_view source) {
    for (Json& e : entries_) {
      if (e["source"] == source) return &e;
    }
    return nullptr;
  }
  Json& add(Json entry) { return entries_.emplace_back(std::move(entry)); }
  Json list() const { return Json(entries_); }
  // Copies the entries into an object keyed by source. Sources do not repeat here, because callers
  // add an entry only after find has returned null.
  Json by_source() const {
    Json out = Json::object();
    for (const Json& e : entries_) out[e["source"].get<std::string>()] = e;
    return out;
  }

 private:
  std::vector<Json> entries_;
};

// Several extensions may share a source; the first match supplies the label. A source missing from
// the table is its own label.
std::string_view label_of(std::string_view source) {
  for (const auto& ext : VSCODE_AI_EXTENSIONS) {
    if (ext.source == source) return ext.label;
  }
  return source;
}

// The starting state of an entry: installed, no tasks, not parseable. Callers overwrite the fields
// for which they have better evidence.
Json new_entry(std::string_view source, std::string variant, const fs::path& path) {
  return Json{{"source", source},   {"label", label_of(source)}, {"installed", true},
              {"variant", variant}, {"path", path.string()},     {"task_folders", 0},
              {"parse_supported", false}};
}

// Cline's tasks from its own home folder.
std::int64_t count_cline_home_tasks(const fs::path& home) {
  // The history file takes precedence over the folders. An array counts its elements, and an
  // object counts the members of its "tasks" value, or of "history" when "tasks" gives nothing.
  // For example, {"history": [a, b, c]} counts 3. Only when the history file is absent are the
  // subfolders of tasks counted.
  const fs::path tasks = home / ".cline" / "data" / "tasks";
  const fs::path history = tasks / "taskHistory.json";
  std::error_code ec;
  if (!fs::exists(history, ec)) return is_dir(tasks) ? subfolder_count(tasks) : 0;
  const auto doc = read_json_file(history);
  if (doc && doc->is_array()) return static_cast<std::int64_t>(doc->size());
  if (doc && doc->is_object()) {
    const Json* tasks_value = truthy_member(*doc, "tasks");
    if (!tasks_value) tasks_value = truthy_member(*doc, "history");
    if (!tasks_value) return 0;
    if (tasks_value->is_array() || tasks_value->is_object()) return static_cast<std::int64_t>(tasks_value->size());
  }
  // Reached when the file gave no countable document. Content longer than two bytes then stands
  // for one task, so the source still shows up as used.
  return file_size_or_zero(history) > 2 ? 1 : 0;
}

}  // namespace

Json probe_vscode_ai() {
  const UserFolders folders = user_folders();
  Entries entries;
  Json findings = Json::array();
  Json variants = Json::array();

  for (const char* variant : {"Code", "Code - Insiders"}) {
    const fs::path user = folders.roaming / variant / "User";
    if (!is_dir(user)) continue;
    variants.push_back(variant);
    findings.push_back(Json{{"kind", "vscode_install"}, {"variant", variant}, {"path", user.parent_path().string()},
                            {"exists", true}});
    const fs::path storage = user / "globalStorage";
    if (!is_dir(storage)) continue;
    for (const auto& ext : VSCODE_AI_EXTENSIONS) {
      const fs::path folder = storage / std::string(ext.extension_id);
      if (!is_dir(folder)) continue;
      // An empty task folder must skip the count: joined to the path it would name the extension's
      // own folder, and that folder's children would be counted as tasks.
      const std::int64_t tasks = ext.task_folder.empty() ? 0 : subfolder_count(folder / std::string(ext.task_folder));
      // Both Copilot ids map to "copilot", and the two variants may hold the same extension, so an
      // entry can be visited several times. The task count keeps the maximum and not the sum: 3
      // tasks in one variant and 5 in the other give 5. The findings still get one record per
      // folder.
      Json* entry = entries.find(ext.source);
      if (!entry) entry = &entries.add(new_entry(ext.source, variant, folder));
      (*entry)["path"] = folder.string();
      (*entry)["task_folders"] = std::max(tasks, (*entry)["task_folders"].get<std::int64_t>());
      (*entry)["parse_supported"] = ext.source == "cline" && tasks > 0;
      findings.push_back(Json{{"kind", "vscode_extension"}, {"source", ext.source}, {"extension_id", ext.extension_id},
                              {"variant", variant}, {"path", folder.string()}, {"task_folders", tasks}});
    }
  }

  // The home extensions folder does not tell which variant uses it, so its entries take the first
  // variant found, or "Code" when there is none.
  const std::string first_variant = variants.empty() ? "Code" : variants[0].get<std::string>();
  std::error_code ec;
  for (fs::directory_iterator it(folders.home / ".vscode" / "extensions", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string name = to_lower(it->path().filename().string());
    for (const auto& [prefix, source] : USER_EXTENSION_PREFIXES) {
      if (!name.starts_with(prefix)) continue;
      // Evidence from globalStorage is richer, so an installed folder adds an entry only for a
      // source not seen yet. Further folders of the same source add neither an entry nor a
      // finding.
      if (!entries.find(source)) {
        entries.add(new_entry(source, first_variant, it->path()));
        findings.push_back(Json{{"kind", "vscode_extension_installed"}, {"source", source}, {"extension_id", prefix},
                                {"variant", first_variant}, {"path", it->path().string()}, {"task_folders", 0}});
      }
      break;
    }
  }

  std::int64_t session_files = 0, continue_events = 0;
  try {
    const Json summary = summarize_continue();
    session_files = summary["session_files"].get<std::int64_t>();
    continue_events = summary["total_events"].get<std::int64_t>();
  } catch (const std::exception&) {
    // The probe reports presence; a failing Continue summary counts as none.
  }
  if (session_files > 0 || continue_events > 0) {
    // An entry made by an earlier step keeps its path and variant and has no "usage_events" yet,
    // which is why that field is read with a default of 0 further down.
    Json* entry = entries.find("continue");
    if (!entry) {
      entry = &entries.add(new_entry("continue", "home", folders.home / ".continue"));
      (*entry)["usage_events"] = 0;
    }
    (*entry)["installed"] = true;
    (*entry)["task_folders"] = std::max(session_files, (*entry)["task_folders"].get<std::int64_t>());
    (*entry)["usage_events"] = std::max(continue_events, entry->value("usage_events", std::int64_t{0}));
    (*entry)["parse_supported"] = true;
  }

  // Raises the count of an existing Cline entry or creates one, so Cline is reported even when no
  // VS Code folder mentions it.
  if (const std::int64_t cline_tasks = count_cline_home_tasks(folders.home); cline_tasks > 0) {
    Json* entry = entries.find("cline");
    if (!entry) entry = &entries.add(new_entry("cline", "home", folders.home / ".cline"));
    (*entry)["task_folders"] = std::max(cline_tasks, (*entry)["task_folders"].get<std::int64_t>());
    (*entry)["installed"] = true;
  }

  // Members of a braced list are evaluated left to right, so variants.empty() is read before the
  // next member moves the array away. Swapping the two would change the flag.
  return Json{{"vscode_installed", !variants.empty()},
              {"variants", std::move(variants)},
              {"extensions", entries.list()},
              {"by_source", entries.by_source()},
              {"findings", std::move(findings)},
              {"scope", "%APPDATA%/Code 与 Code - Insiders 的 globalStorage（不含全盘扫描）"}};
}

}  // namespace abacor::ingest
