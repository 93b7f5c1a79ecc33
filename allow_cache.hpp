#pragma once
// Remembers which (token, application) pairs were allowed, for a while.
#include <cstdint>
#include <string_view>
#include <utility>

namespace serving {

void buildAuthCache();
void cacheSaveAllow(std::string_view token, std::string_view app, std::int64_t accountID);
// {true, account} when the pair was allowed recently.
std::pair<bool, std::int64_t> cacheGetAllow(std::string_view token, std::string_view app);

}  // namespace serving
