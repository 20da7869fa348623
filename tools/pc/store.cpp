/*
 * Keeps the key pair and the link as small JSON files, and checks what it reads before handing it
 * on. A missing file gives an empty optional while a damaged one is a failure; load_or_make_key
 * depends on that difference to decide whether it may create a key. A new pair is written first
 * and then returned by way of read_key, so the caller gets what is on disk.
 */
#include "pc/store.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "pc/files.h"
#include "pc/relay_client.h"

namespace ferrolt::pc {

namespace {

// Gives nothing unless the member is text that decodes to exactly 32 bytes. The length has to be
// tested before the copy, which does not look at the size of the key it fills.
std::optional<opener::Key> decode_key(const nlohmann::json& record, const char* member) {
  if (!record.is_object() || !record.contains(member) || !record[member].is_string()) {
    return std::nullopt;
  }
  auto bytes = crypto::base64url_decode(record[member].get<std::string>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  opener::Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Three outcomes: a failure for a file that cannot be read or does not hold a matching pair, an
// empty optional for no file, or the pair.
Result<std::optional<PcKey>> read_key(const std::string& data) {
  const std::string path = join_path(data, kKeyFile);
  auto text = read_regular_file(path);
  if (!text) return text.failure();
  if (!*text) return std::optional<PcKey>();
  const std::string damaged = "The PC key file " + path +
                              " is damaged. It is kept as it is: move it away to make a new key "
                              "(pieces sealed to the old key can then no longer be opened).";
  auto record = nlohmann::json::parse(**text, nullptr, false);
  // The parsed record has its own copy by now, so the file's text can be wiped; doing it before
  // the parse would destroy the input.
  sodium_memzero((*text)->data(), (*text)->size());
  auto secret = decode_key(record, "secret_key");
  auto public_key = decode_key(record, "public_key");
  if (record.is_object() && record.contains("secret_key") && record["secret_key"].is_string()) {
    // get_ref reaches the string inside the record, where get would return a copy and leave the
    // original unwiped. This has to follow decode_key, which reads the same string.
    auto& secret_text = record["secret_key"].get_ref<std::string&>();
    sodium_memzero(secret_text.data(), secret_text.size());
  }
  if (!secret || !public_key) return fail(damaged);
  PcKey key;
  key.pair.secret = *secret;
  sodium_memzero(secret->data(), secret->size());
  // The public key is computed again from the secret and compared with the stored one. Two halves
  // of different pairs would each decode well, yet pieces sealed to that public key could not be
  // opened with this secret.
  crypto_scalarmult_base(key.pair.public_key.data(), key.pair.secret.data());
  if (key.pair.public_key != *public_key) return fail(damaged);
  key.public_text = crypto::base64url_encode(key.pair.public_key);
  return std::optional<PcKey>(std::move(key));
}

}  // namespace

Status prepare_data_folder(const std::string& data) {
  if (data.empty()) return fail("The data folder must not be empty.");
#ifdef _WIN32
  // Private from the start: it holds the secret key and the token.
  if (make_folder(data)) return {};
  const size_t slash = data.find_last_of("/\\", data.find_last_not_of("/\\"));
  if (slash != std::string::npos && slash > 0 && data[slash - 1] != ':') {
    (void)create_directories(data.substr(0, slash));
  }
#else
  // Private from the start: it holds the secret key and the token.
  if (::mkdir(data.c_str(), 0700) == 0 || errno == EEXIST) return make_folder(data);
  // ENOENT means that a parent is missing. Other errors go straight to make_folder below, whose
  // message is the one reported.
  if (errno == ENOENT) {
    const size_t slash = data.find_last_of('/', data.find_last_not_of('/'));
    if (slash != std::string::npos && slash > 0) (void)create_directories(data.substr(0, slash));
  }
#endif
  if (Status made = make_folder(data); !made) {
    return fail("Cannot make the data folder " + data + ": " + made.error());
  }
  return {};
}

Result<PcKey> load_or_make_key(const std::string& data) {
  auto existing = read_key(data);
  if (!existing) return existing.failure();
  if (*existing) return std::move(**existing);

  const opener::PcKeyPair pair = opener::make_pc_key_pair();
  // Written by hand, so that every copy of the secret's text can be wiped.
  std::string secret_text = crypto::base64url_encode(pair.secret);
  std::string text;
  // The text takes 120 characters: 15 + 43 for the public key, 16 + 43 for the secret one and 3 to
  // close.
  text.reserve(128);  // no reallocation leaves a copy behind
  text.append("{\"public_key\":\"").append(crypto::base64url_encode(pair.public_key));
  text.append("\",\"secret_key\":\"").append(secret_text).append("\"}\n");
  auto created = create_file_once(data, kKeyFile, text);
  // The wiping comes before created is looked at, so that a failed write does not return past it.
  sodium_memzero(secret_text.data(), secret_text.size());
  sodium_memzero(text.data(), text.size());
  if (!created) return created.failure();
  // Made now, or made by another run at the same moment: read what is there.
  auto made = read_key(data);
  if (!made) return made.failure();
  if (!*made) return fail("The PC key file vanished while it was being made.");
  return std::move(**made);
}

// Anything but an integer device_id and a well-formed token is a failure, not an empty optional,
// so a damaged file is not mistaken for a PC that was never linked.
Result<std::optional<Link>> load_link(const std::string& data) {
  const std::string path = join_path(data, kLinkFile);
  auto text = read_regular_file(path);
  if (!text) return text.failure();
  if (!*text) return std::optional<Link>();
  const auto record = nlohmann::json::parse(**text, nullptr, false);
  if (!record.is_object() || !record.contains("device_id") ||
      !record["device_id"].is_number_integer() || !record.contains("pc_token") ||
      !record["pc_token"].is_string() || !is_token_text(record["pc_token"].get<std::string>())) {
    return fail("The link file " + path + " is damaged: link again.");
  }
  // The parser holds large positive integers as unsigned, and get<int64_t> would wrap them:
  // 9223372036854775808 would come out as a negative id.
  if (record["device_id"].is_number_unsigned() &&
      record["device_id"].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return fail("The link file " + path + " is damaged: link again.");
  }
  return std::optional<Link>(
      Link{record["device_id"].get<int64_t>(), record["pc_token"].get<std::string>()});
}

// The token is not checked here. It must be one that is_token_text accepts, or the next load_link
// calls the file damaged.
Status save_link(const std::string& data, const Link& link) {
  const std::string text =
      nlohmann::json{{"device_id", link.device_id}, {"pc_token", link.pc_token}}.dump() + "\n";
  return replace_file(data, kLinkFile, text);
}

Status forget_link(const std::string& data) {
  auto folder = open_folder(data, false);
  if (!folder) return {};  // no data folder, no link
  return remove_file(*folder, kLinkFile);
}

}  // namespace ferrolt::pc
