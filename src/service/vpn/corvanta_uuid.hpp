#pragma once
// The user's Corvanta UUID from the text forms a gateway configuration may use.

#include <expected>
#include <string>
#include <string_view>

#include "corvanta/keys.hpp"

namespace tarvelo::service {

// The 16 bytes of a UUID written as 32 hexadecimal digits, in the hyphenated 8-4-4-4-12 form, that
// form between "{" and "}", or that form after "urn:uuid:" (the prefix in any case); the digits may
// be upper or lower case. Failure gives a description of what is wrong:
//   "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-],
//    found `{}` at {}" (the character, its 1-based byte position),
//   "invalid length: expected length 32 for simple format, found {}",
//   "invalid group count: expected 5, found {}",
//   "invalid group length in group {}: expected {}, found {}",
//   "failed to parse a UUID".
// The key derivations work on the bytes (and on their canonical lower-case text), so every form of
// one UUID gives the same keys.
std::expected<corvanta::Uuid, std::string> parse_uuid_text(std::string_view text);

}  // namespace tarvelo::service
