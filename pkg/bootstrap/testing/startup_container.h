// The container as start-up builds it before the core services: the
// machine key, a migrated database and the container over it, all in one
// temporary data folder. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/machinekey/machinekey.h"

namespace tarnel::bootstrap::testing {

// nullptr (with a test failure) when the database or the container cannot
// be made.
inline std::shared_ptr<app::Container> NewStartupContainer(const std::filesystem::path& dataDir) {
  machinekey::Init(dataDir);
  std::filesystem::create_directories(dataDir / "db");
  auto db = initDatabase(dataDir);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return nullptr;
  auto made = app::initContainer(base::Context::Background(), dataDir, *db, event::NewBus());
  EXPECT_TRUE(made.ok());
  return made.ok() ? *made : nullptr;
}

}  // namespace tarnel::bootstrap::testing
