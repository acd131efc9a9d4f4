// The tokens that the game-client tests have the fake account service hand out, in the forms its
// answers must take: a device token of 43 bytes and a game token of 20 letters and digits.
#pragma once

#include <string>

namespace velmor::test {

inline const std::string kDevice = "DeviceTokenA-0123456789abcdefghijklmnopqrst";
inline const std::string kGame = "GameTokenAAAA0123456";

}  // namespace velmor::test
