// Device-token protection: the plain token is sealed for the current user (platform/protect.h)
// and stored as "dpapi:" + Base64 of the sealed bytes. Every failure gives "" and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace velmor::accounts {

// "" for an empty token or when sealing fails.
std::string protect_device_token(std::string_view plain);
// "" for anything that is not a canonical stored form this user's key opens to UTF-8 text.
std::string unprotect_device_token(std::string_view stored);

}  // namespace velmor::accounts
