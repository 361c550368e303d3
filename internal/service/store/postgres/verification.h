// The PostgreSQL store's rows of address verification (verification_rows.h),
// on the connection of its backend.
#ifndef STORE_POSTGRES_VERIFICATION_H_
#define STORE_POSTGRES_VERIFICATION_H_

#include <memory>

#include "internal/service/store/postgres/connection.h"
#include "internal/service/store/verification_rows.h"

namespace storage::postgres {

// verification_rows gives the rows on the connection `conn` holds, which
// must outlive them (a backend that connects again puts the new connection
// there). Their statements are the connection's unnamed one, prepared at
// each use, so that a connection made again needs nothing prepared: these
// rows are read a few times for each message or upload, not for each key.
std::unique_ptr<VerificationRows> verification_rows(const Conn& conn);

}  // namespace storage::postgres

#endif  // STORE_POSTGRES_VERIFICATION_H_
