#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/sys.h"

namespace ferrolt {
namespace {

// ---------------------------------------------------------------------------
// Reading. nlohmann's own tree drops repeated members, which must damage a
// record, so a SAX handler builds a small tree that keeps every member in
// order. Nothing deeper than a photo's members is ever meaningful, so values
// below that depth are skipped rather than stored.

struct Node {
  enum class Kind { null, boolean, negative, unsigned_integer, fraction, text, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  int64_t negative = 0;
  uint64_t unsigned_integer = 0;
  std::string text;
  // Object members in order, repeats kept; array elements in `values` too.
  std::vector<std::string> names;
  std::vector<Node> values;
};

using Kind = Node::Kind;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Depth of the deepest container whose content is stored (the root is 0).
  static constexpr size_t deepest_stored_container = 2;

  Node root;

  bool null() override { return scalar(Node{}); }
  bool boolean(bool value) override {
    Node node;
    node.kind = Kind::boolean;
    node.boolean = value;
    return scalar(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    Node node;
    if (value < 0) {
      node.kind = Kind::negative;
      node.negative = value;
    } else {
      node.kind = Kind::unsigned_integer;
      node.unsigned_integer = static_cast<uint64_t>(value);
    }
    return scalar(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node node;
    node.kind = Kind::unsigned_integer;
    node.unsigned_integer = value;
    return scalar(std::move(node));
  }
  // Fractions, exponents and integers beyond 64 bits: never a valid member.
  bool number_float(number_float_t, const string_t&) override {
    Node node;
    node.kind = Kind::fraction;
    return scalar(std::move(node));
  }
  bool string(string_t& value) override {
    Node node;
    node.kind = Kind::text;
    node.text = std::move(value);
    return scalar(std::move(node));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::object); }
  bool key(string_t& value) override {
    if (skipped_ == 0) key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Node* place(Node&& node) {
    if (open_.empty()) {
      root = std::move(node);
      return &root;
    }
    Node& parent = *open_.back();
    if (parent.kind == Kind::object) parent.names.push_back(std::move(key_));
    parent.values.push_back(std::move(node));
    return &parent.values.back();
  }

  bool scalar(Node&& node) {
    if (skipped_ == 0) place(std::move(node));
    return true;
  }

  bool open(Kind kind) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    Node node;
    node.kind = kind;
    const size_t depth = open_.size();
    Node* placed = place(std::move(node));
    if (depth > deepest_stored_container) {
      skipped_ = 1;
    } else {
      open_.push_back(placed);
    }
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  std::vector<Node*> open_;
  std::string key_;
  size_t skipped_ = 0;
};

std::optional<Node> parse_tree(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The parser would skip a byte-order mark; only JSON white space may
  // surround the value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The parser also takes a NUL byte for the end of the input, which would
  // accept a record followed by anything. JSON has no raw NUL, not even
  // inside a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                 nlohmann::json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  return std::move(builder.root);
}

bool read_value(const Node& node, int64_t& out) {
  if (node.kind == Kind::negative) {
    out = node.negative;
    return true;
  }
  if (node.kind == Kind::unsigned_integer &&
      node.unsigned_integer <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(node.unsigned_integer);
    return true;
  }
  return false;
}

bool read_value(const Node& node, uint64_t& out) {
  if (node.kind != Kind::unsigned_integer) return false;
  out = node.unsigned_integer;
  return true;
}

bool read_value(const Node& node, bool& out) {
  if (node.kind != Kind::boolean) return false;
  out = node.boolean;
  return true;
}

bool read_value(const Node& node, std::string& out) {
  if (node.kind != Kind::text) return false;
  out = node.text;
  return true;
}

bool read_value(const Node& node, Pairing& out);
bool read_value(const Node& node, PhotoSent& out);

template <class T>
bool read_value(const Node& node, std::optional<T>& out) {
  if (node.kind == Kind::null) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(node, value)) return false;
  out = std::move(value);
  return true;
}

// Keyed objects: a repeated key is not an error, the later value wins.
template <class T>
bool read_value(const Node& node, std::map<std::string, T>& out) {
  if (node.kind != Kind::object) return false;
  out.clear();
  for (size_t i = 0; i < node.values.size(); ++i) {
    T value{};
    if (!read_value(node.values[i], value)) return false;
    out.insert_or_assign(node.names[i], std::move(value));
  }
  return true;
}

// One member of a record: its name and how to read it into the record.
template <class Record>
struct Field {
  const char* name;
  bool (*read)(const Node&, Record&);
};

template <auto Member>
struct MemberOf;
template <class Record, class T, T Record::*Member>
struct MemberOf<Member> {
  static bool read(const Node& node, Record& record) { return read_value(node, record.*Member); }
};

template <auto Member, class Record>
constexpr Field<Record> field(const char* name) {
  return {name, &MemberOf<Member>::read};
}

// Reads a record given as an object (members in any order, unknown ones
// skipped, a repeated one damaging) or as an array of member values in
// order. The first fields of the record must be present (how many depends on
// the form); the others keep their defaults when missing.
template <class Record, size_t N>
bool read_record(const Node& node, Record& out, const Field<Record> (&fields)[N],
                 size_t required_members, size_t required_elements) {
  Record record{};
  if (node.kind == Kind::object) {
    bool seen[N] = {};
    for (size_t m = 0; m < node.values.size(); ++m) {
      for (size_t i = 0; i < N; ++i) {
        if (node.names[m] != fields[i].name) continue;
        if (seen[i] || !fields[i].read(node.values[m], record)) return false;
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < required_members; ++i) {
      if (!seen[i]) return false;
    }
  } else if (node.kind == Kind::array) {
    if (node.values.size() < required_elements || node.values.size() > N) return false;
    for (size_t i = 0; i < node.values.size(); ++i) {
      if (!fields[i].read(node.values[i], record)) return false;
    }
  } else {
    return false;
  }
  out = std::move(record);
  return true;
}

const Field<Pairing> pairing_fields[] = {
    field<&Pairing::lookup, Pairing>("lookup"),
    field<&Pairing::secret, Pairing>("secret"),
    field<&Pairing::poll, Pairing>("poll"),
    field<&Pairing::created_ms, Pairing>("created_ms"),
};

const Field<PhotoSent> photo_fields[] = {
    field<&PhotoSent::size, PhotoSent>("size"),
    field<&PhotoSent::modified_ms, PhotoSent>("modified_ms"),
    field<&PhotoSent::sha256, PhotoSent>("sha256"),
    field<&PhotoSent::sent, PhotoSent>("sent"),
};

const Field<State> state_fields[] = {
    field<&State::offsets, State>("offsets"),
    field<&State::next_seq, State>("next_seq"),
    field<&State::game_logs, State>("game_logs"),
    field<&State::pairing, State>("pairing"),
    field<&State::last_upload_ms, State>("last_upload_ms"),
    field<&State::last_error, State>("last_error"),
    field<&State::photos, State>("photos"),
    field<&State::photos_since_ms, State>("photos_since_ms"),
    field<&State::pc_photos, State>("pc_photos"),
    field<&State::last_photo_ms, State>("last_photo_ms"),
};

const Field<Config> config_fields[] = {
    field<&Config::device_id, Config>("device_id"),
    field<&Config::token, Config>("token"),
    field<&Config::pc_key, Config>("pc_key"),
    field<&Config::photos_off, Config>("photos_off"),
};

bool read_value(const Node& node, Pairing& out) {
  return read_record(node, out, pairing_fields, 4, 4);
}
bool read_value(const Node& node, PhotoSent& out) {
  return read_record(node, out, photo_fields, 4, 4);
}

// ---------------------------------------------------------------------------
// Writing: members in record order, two spaces of indent per level, empty
// objects as {}, no line feed after the final brace.

void append_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int level) : out_(out), level_(level) {}

  // Starts a member and leaves the output ready for its value.
  std::string& member(std::string_view name) {
    out_.append(first_ ? "{\n" : ",\n");
    first_ = false;
    out_.append(static_cast<size_t>(level_ + 1) * 2, ' ');
    append_text(out_, name);
    out_.append(": ");
    return out_;
  }

  void finish() {
    if (first_) {
      out_.append("{}");
      return;
    }
    out_.push_back('\n');
    out_.append(static_cast<size_t>(level_) * 2, ' ');
    out_.push_back('}');
  }

  int level() const { return level_; }

 private:
  std::string& out_;
  int level_;
  bool first_ = true;
};

void write_value(std::string& out, int, int64_t value) {
  out.append(std::to_string(value));
}
void write_value(std::string& out, int, uint64_t value) {
  out.append(std::to_string(value));
}
void write_value(std::string& out, int, bool value) {
  out.append(value ? "true" : "false");
}
void write_value(std::string& out, int, const std::string& value) {
  append_text(out, value);
}

void write_value(std::string& out, int level, const Pairing& pairing) {
  ObjectWriter object(out, level);
  write_value(object.member("lookup"), level + 1, pairing.lookup);
  write_value(object.member("secret"), level + 1, pairing.secret);
  write_value(object.member("poll"), level + 1, pairing.poll);
  write_value(object.member("created_ms"), level + 1, pairing.created_ms);
  object.finish();
}

void write_value(std::string& out, int level, const PhotoSent& photo) {
  ObjectWriter object(out, level);
  write_value(object.member("size"), level + 1, photo.size);
  write_value(object.member("modified_ms"), level + 1, photo.modified_ms);
  write_value(object.member("sha256"), level + 1, photo.sha256);
  write_value(object.member("sent"), level + 1, photo.sent);
  object.finish();
}

template <class T>
void write_value(std::string& out, int level, const std::optional<T>& value) {
  if (value) {
    write_value(out, level, *value);
  } else {
    out.append("null");
  }
}

template <class T>
void write_value(std::string& out, int level, const std::map<std::string, T>& map) {
  ObjectWriter object(out, level);
  for (const auto& [key, value] : map) write_value(object.member(key), level + 1, value);
  object.finish();
}

}  // namespace

std::optional<State> parse_state(std::string_view text) {
  const auto tree = parse_tree(text);
  State state;
  // Required: offsets, next_seq and game_logs as members; the first six as elements.
  if (!tree || !read_record(*tree, state, state_fields, 3, 6)) return std::nullopt;
  return state;
}

std::optional<Config> parse_config(std::string_view text) {
  const auto tree = parse_tree(text);
  Config config;
  // As an object every member may be missing; as an array only photos_off.
  if (!tree || !read_record(*tree, config, config_fields, 0, 3)) return std::nullopt;
  return config;
}

State load_state(const std::string& path) {
  const auto text = read_whole_file(path);
  if (!text) return State{};
  return parse_state(*text).value_or(State{});
}

Config load_config(const std::string& path) {
  const auto text = read_whole_file(path);
  if (!text) return Config{};
  return parse_config(*text).value_or(Config{});
}

std::string serialize_state(const State& state) {
  std::string out;
  ObjectWriter object(out, 0);
  write_value(object.member("offsets"), 1, state.offsets);
  write_value(object.member("next_seq"), 1, state.next_seq);
  write_value(object.member("game_logs"), 1, state.game_logs);
  write_value(object.member("pairing"), 1, state.pairing);
  write_value(object.member("last_upload_ms"), 1, state.last_upload_ms);
  write_value(object.member("last_error"), 1, state.last_error);
  write_value(object.member("photos"), 1, state.photos);
  write_value(object.member("photos_since_ms"), 1, state.photos_since_ms);
  write_value(object.member("pc_photos"), 1, state.pc_photos);
  write_value(object.member("last_photo_ms"), 1, state.last_photo_ms);
  object.finish();
  return out;
}

std::string serialize_config(const Config& config) {
  std::string out;
  ObjectWriter object(out, 0);
  write_value(object.member("device_id"), 1, config.device_id);
  write_value(object.member("token"), 1, config.token);
  write_value(object.member("pc_key"), 1, config.pc_key);
  write_value(object.member("photos_off"), 1, config.photos_off);
  object.finish();
  return out;
}

Status save_state(const std::string& path, const State& state) {
  return write_file_atomically(path, serialize_state(state));
}

Status save_config(const std::string& path, const Config& config) {
  return write_file_atomically(path, serialize_config(config));
}

#ifndef _WIN32
namespace {

// The target with its extension replaced by "tmp" ("state.json" becomes
// "state.tmp"); a name without extension gains ".tmp".
std::string temporary_path(const std::string& target) {
  const size_t name_start = target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1;
  const size_t dot = target.rfind('.');
  if (dot != std::string::npos && dot > name_start) return target.substr(0, dot) + ".tmp";
  return target + ".tmp";
}

}  // namespace

Status write_file_atomically(const std::string& target, std::string_view bytes) {
  const std::string temporary = temporary_path(target);
  // Made afresh, so that a link planted at the temporary name is never
  // written through.
  FileDescriptor file(create_new_file(temporary, 0600));
  if (!file.is_open()) return fail(os_error_text(errno));
  if (const int error = write_all(file.get(), bytes)) return fail(os_error_text(error));
  if (::fsync(file.get()) != 0) return fail(os_error_text(errno));
  // Narrows a leftover temporary file that had wider permission bits.
  if (::fchmod(file.get(), 0600) != 0) return fail(os_error_text(errno));
  if (const int error = file.close()) return fail(os_error_text(error));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  if (const int error = flush_folder_of(target)) return fail(os_error_text(error));
  return {};
}
#endif

}  // namespace ferrolt
