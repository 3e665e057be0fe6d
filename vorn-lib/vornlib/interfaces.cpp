/*
 * Turns a link's status record into JSON by copying it into a private struct whose field list
 * supplies the key names.
 */
#include "vorn-lib/vornlib/interfaces.h"

#include "utilz/json.h"

namespace vorn::vornlib {

namespace {
struct connStatusJSON {
  bool link_up;
  bool linked;
  std::string error;
  std::string vfs_name;
  std::string node_id;
  std::string dial_addr;
  int64_t link_index;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("link_up", &connStatusJSON::link_up), Field("linked", &connStatusJSON::linked),
                         Field("error", &connStatusJSON::error), Field("vfs_name", &connStatusJSON::vfs_name),
                         Field("node_id", &connStatusJSON::node_id), Field("dial_addr", &connStatusJSON::dial_addr),
                         Field("link_index", &connStatusJSON::link_index));
  }
};
}  // namespace

Result<std::string> EncodeConnStatus(const ConnStatus& st) {
  // The values are matched by position: swapping the two flags or two of the strings would still
  // compile, but put them under the wrong keys.
  return utilz::EncodeJSON(
      connStatusJSON{st.LinkUp, st.Linked, st.Error, st.VfsName, st.NodeID, st.DialAddr, st.LinkIndex});
}

}  // namespace vorn::vornlib
