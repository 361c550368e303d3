// The one place that knows which backends there are: a store's URL names
// its backend by its scheme.
#include "internal/service/store/postgres/backend.h"
#include "internal/service/store/sqlite/backend.h"
#include "internal/service/store/store.h"

namespace storage {

openpgp::Result<std::unique_ptr<Store>> Store::open(std::string_view url, KeyPolicy policy,
                                                    Access access) {
  openpgp::Result<std::unique_ptr<Backend>> backend = [&]() -> openpgp::Result<std::unique_ptr<Backend>> {
    if (url.starts_with("sqlite:")) return open_sqlite_backend(std::string(url.substr(7)), access);
    if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
      return open_postgres_backend(std::string(url), access);
    }
    // The URL is not repeated: a mistyped one may still hold a password.
    return openpgp::Error{openpgp::ErrorKind::kInvalidArgument,
                          "not a store URL: neither sqlite:PATH nor postgresql://..."};
  }();
  if (!backend) return backend.error();
  return std::make_unique<Store>(std::move(*backend), policy);
}

}  // namespace storage
