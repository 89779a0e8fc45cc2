// The builder of the application container's first stage: the engine
// objects, the repositories over the configuration database and the device
// identity. The start-up calls it once, before any other task reads the
// container.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel {
namespace sqlite {
class DB;
}
namespace event {
class Bus;
}
}  // namespace tarnel

namespace tarnel::app {

struct Container;

// The container with its repositories (and the configuration mirror store
// as its ConfigRepo).
base::Result<std::shared_ptr<Container>> initContainer(const base::Context& ctx, const std::string& data_dir,
                                                       std::shared_ptr<sqlite::DB> db,
                                                       std::shared_ptr<event::Bus> events);

// The device id kept in <data>/device_id (32 hexadecimal characters). A
// file whose content, without surrounding white space, is such an id keeps
// it; only a missing file gets a new one. A file that holds anything else,
// or cannot be read, is an error (the start stops with it).
base::Result<std::string> GenerateDeviceID(const std::string& data_dir);
// Whether a text is a device id: exactly 32 hexadecimal characters.
bool isValidDeviceID(std::string_view id);

}  // namespace tarnel::app
