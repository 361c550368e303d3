// The union of packet streams of one primary key, component by component:
// the primary key with its own signatures, each user ID (or user attribute)
// with its signatures, found by its body, and each subkey with its
// signatures, found by its key body. It frames packets, it does not parse
// them: what the union means is the reader's to judge when it reads the
// union. The store joins a stored key with an incoming one through it, and
// an upload with itself (store_reading.h).
#ifndef OPENPGP_PACKET_UNION_H_
#define OPENPGP_PACKET_UNION_H_

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace openpgp {

// FramedPacket is one packet of a stream as its header frames it: the whole
// packet as it stands in the stream, and its body.
struct FramedPacket {
  uint8_t tag = 0;
  ByteSpan body;
  ByteSpan octets;
};

// FramedStream holds the packets of a stream, and the joined bodies of those
// with partial lengths, which the stream does not hold in one piece.
struct FramedStream {
  std::vector<FramedPacket> packets;
  std::list<Bytes> joined;
};

// frame_stream frames every packet of `stream`, which stays where it is: the
// packets view it. Fails on a header without its high bit or a packet cut
// short, naming `what` and the offset.
Result<FramedStream> frame_stream(ByteSpan stream, std::string_view what);

// PacketUnion gathers the packets of streams of one primary key into its
// components. Components and signatures keep the order first met; a
// signature met again in the same component is kept once. The packets view
// the streams they came from, which must outlive the union.
class PacketUnion {
 public:
  // Others says what becomes of a packet that is neither a signature, a
  // user ID nor a subkey: refused (a stored key holds none), or passed over
  // as the reader passes it over (an upload's trust and marker packets);
  // kPassOver keeps user attributes as components of their own.
  enum class Others { kRefuse, kPassOver };

  // add adds the packets of `stream`. Fails, naming `what`, when it does not
  // start with a public key packet, is of another primary key than the
  // streams added before, or holds a packet that `others` refuses.
  Status add(const FramedStream& stream, std::string_view what, Others others = Others::kRefuse);

  // packets writes the union as one packet stream: the primary key's
  // component, then the user IDs', the user attributes', the subkeys'.
  Bytes packets() const;

 private:
  struct Component {
    FramedPacket head;
    std::vector<ByteSpan> signatures;
    std::unordered_set<std::string_view> seen;
  };
  struct List {
    std::deque<Component> components;  // a deque keeps them in place as it grows
    std::unordered_map<std::string_view, size_t> index;
  };

  static Component& component(List& list, const FramedPacket& packet);

  std::optional<Component> primary_;
  List uids_;
  List attributes_;
  List subkeys_;
};

}  // namespace openpgp

#endif  // OPENPGP_PACKET_UNION_H_
