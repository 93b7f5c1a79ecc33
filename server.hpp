#pragma once
// Serve: builds the storage client, the adapter URLs and the gate, and runs
// the HTTP listener until it fails.
#include <chrono>
#include <string>
#include <vector>

namespace serving {

void Serve(const std::string& listenstr, std::chrono::nanoseconds watchInterval,
           const std::vector<std::string>& storageAddresses,
           const std::vector<std::string>& adapterAddressTexts);

}  // namespace serving
