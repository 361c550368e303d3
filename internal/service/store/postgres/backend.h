// The store in a PostgreSQL database, for a deployment beyond one machine:
// several servers may share one database, and replicas serve reads.
#ifndef STORE_POSTGRES_BACKEND_H_
#define STORE_POSTGRES_BACKEND_H_

#include <memory>
#include <string>

#include "internal/openpgp/error.h"
#include "internal/service/store/backend.h"

namespace storage {

// open_postgres_backend connects to the database at `uri`, a libpq
// connection URI, and creates or upgrades its schema; with
// Access::kReadOnly it only checks that the database holds a store of this
// program's schema version, and fails when it does not.
openpgp::Result<std::unique_ptr<Backend>> open_postgres_backend(
    const std::string& uri, Access access = Access::kReadWrite);

}  // namespace storage

#endif  // STORE_POSTGRES_BACKEND_H_
