// The PC's own records in the data folder: its X25519 key pair ("key.json")
// and its link to a Deck through the relay ("link.json"). Both are 0600;
// the secret key and the token never leave these files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "opener/opener.h"

namespace ferrolt::pc {

inline constexpr char kKeyFile[] = "key.json";
inline constexpr char kLinkFile[] = "link.json";

// Makes the data folder (0700) when it is missing.
Status prepare_data_folder(const std::string& data);

struct PcKey {
  opener::PcKeyPair pair;
  std::string public_text;  // 43 characters of unpadded base64url
};

// The key pair, made on first use. A key file that exists but does not hold a
// consistent pair is a failure: it is never replaced, since every piece
// already sealed to it would become unreadable.
Result<PcKey> load_or_make_key(const std::string& data);

struct Link {
  int64_t device_id = 0;
  std::string pc_token;
};

// Nothing when this PC has not been linked.
Result<std::optional<Link>> load_link(const std::string& data);
Status save_link(const std::string& data, const Link& link);
// Removes the link file; fine when there is none.
Status forget_link(const std::string& data);

}  // namespace ferrolt::pc
