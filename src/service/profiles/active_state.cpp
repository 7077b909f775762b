/*
 * Stores and reads back the active-selection record. The pieces are its path under LOCALAPPDATA,
 * its JSON text, a strict parser and an atomic save. A save turns the record into text with
 * active_state_text and hands it to platform::write_file_atomic. A read loads the whole file and
 * passes it to parse_active_state. Every failure on the read side becomes
 * ActiveState::default_state() instead of an error, so callers get a record in every case.
 */
#include "service/profiles/active_state.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/safe_file.hpp"

namespace tarvelo::service {

std::filesystem::path active_state_path() {
  std::filesystem::path base = platform::env_var("LOCALAPPDATA").value_or(".");
  return base / "Tarvelo" / "active_state.json";
}

std::string active_state_text(const ActiveState& state) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.key("type");
  w.string(state.type);
  w.key("id");
  w.string(state.id);
  w.end_object();
  return out;
}

ActiveState parse_active_state(std::string_view text) {
  // UTF-8 is checked up front, so the JSON reader only ever sees valid text. A single bad byte
  // gives the default record.
  if (!is_valid_utf8(text)) return ActiveState::default_state();
  json::Reader r(text);
  // Only a top-level object is accepted. An array, a scalar or empty text gives the default
  // record.
  if (r.peek_ws() != '{' || !r.enter()) return ActiveState::default_state();
  r.bump();
  std::optional<std::string> type;
  std::optional<std::string> id;
  bool first = true;
  for (;;) {
    bool more = false;
    if (!r.map_next(first, more)) return ActiveState::default_state();
    if (!more) break;
    std::string_view key_view;
    if (!r.parse_key(key_view)) return ActiveState::default_state();
    const std::string key(key_view);
    if (!r.colon()) return ActiveState::default_state();
    // Only "type" and "id" have slots. Any other key's value is skipped, whatever its shape.
    std::optional<std::string>* slot = key == "type" ? &type : key == "id" ? &id : nullptr;
    if (slot == nullptr) {
      if (!r.skip_value(true)) return ActiveState::default_state();
      continue;
    }
    if (slot->has_value()) return ActiveState::default_state();  // a repeated key
    std::string value;
    // Both known keys must hold strings, so {"type": 1} fails here and gives the default record.
    if (!r.read_string(value)) return ActiveState::default_state();
    *slot = std::move(value);
  }
  if (!r.map_end()) return ActiveState::default_state();
  r.leave();
  // Text after the object, or a missing "type", gives the default. {"type":"profile"} alone reads
  // as type "profile" with an empty id.
  if (!r.finish() || !type) return ActiveState::default_state();
  return ActiveState{std::move(*type), id.value_or(std::string{})};
}

ActiveState read_active_state(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ActiveState::default_state();
  // The file is read in binary mode, so its bytes reach the UTF-8 check and the parser unchanged.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that failed partway gives the default record instead of parsing truncated text.
  if (in.bad()) return ActiveState::default_state();
  return parse_active_state(text);
}

Result<void> write_active_state(const std::filesystem::path& path, const ActiveState& state) {
  auto written = platform::write_file_atomic(path, active_state_text(state), 0644);
  if (!written) return std::unexpected(Error(platform::io_error_text(written.error())));
  return {};
}

Result<void> save_active_profile(const std::filesystem::path& path, const std::string& profile_id) {
  return write_active_state(path, ActiveState{"profile", profile_id});
}

Result<void> save_active_template(const std::filesystem::path& path, const std::string& template_id) {
  return write_active_state(path, ActiveState{"template", template_id});
}

}  // namespace tarvelo::service
