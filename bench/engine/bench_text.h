#pragma once

#include <cstddef>
#include <string>

namespace fl::bench {

// Ordinary text of about `bytes` bytes: chat, code, configs and logs without secrets.
std::string benignText(std::size_t bytes);
// Text of about `bytes` bytes in which every line carries a credential of some kind.
std::string secretDenseText(std::size_t bytes);
// About 1 KB of team chat with a few contextual candidates (passwords in prose, generic secret
// assignments, sentences about passwords) and no provider-format token.
std::string contextualChat1k();

}  // namespace fl::bench
