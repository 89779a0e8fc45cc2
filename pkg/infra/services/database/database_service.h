// The database dump service: database sources and their connection
// settings (passwords sealed with the machine key), the dump of a database
// into its source's staging folder before each backup, recorded as a task,
// the dump-tool check and the probes of a database server.
//
// Dump tools run in a process group of their own and are killed at the
// configuration's time limit (24 h when it sets none). Passwords reach a
// tool only through the child's own environment. Every dump file is
// created by this service, empty and 0600, before anything writes it.
//
// The service holds no state of its own but a cache of which mysqldump a
// path is; every operation may be called from any task at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/database/database.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

// `sealKey` gives the machine key; null: machinekey::Get. `clock` stamps
// records, times dumps and names dump files; null: the system clock.
std::shared_ptr<database::Service> NewDatabaseService(std::shared_ptr<database::DBRepo> repo,
                                                      std::shared_ptr<source::SourceRepo> sources, std::string deviceID,
                                                      std::function<base::SecretBytes()> sealKey = nullptr,
                                                      std::shared_ptr<base::Clock> clock = base::SystemClock());

// The backup service's view of the dump: the service's BackupDatabase.
std::shared_ptr<backup::DatabaseDumper> NewDatabaseDumper(std::shared_ptr<database::Service> svc);

// Seals a password with the machine key; "" stays "".
base::Result<std::string> EncryptDBPassword(const std::string& plain);
base::Result<std::string> EncryptDBPassword(const std::string& plain, base::ByteView key);

// Connection strings and helpers of the probes.
std::string buildDSN(const database::DBConfig& cfg);
std::string pgDSNValue(const std::string& v);
std::string sqliteDBName(const std::string& path);
base::Status validateMSSQLLocalHost(const std::string& host);

}  // namespace tarnel::services
