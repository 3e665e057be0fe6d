/*
 * Looks up the account's uid, then reads, edits and writes back the path's access list, and for a
 * folder its default list too. addUserEntry makes both edits on a list in memory; the file changes
 * at acl_set_file. The access list is written first, so a failure on the default list leaves the
 * first grant in place.
 */
#include "platform/access_list.h"

#include <acl/libacl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/sys_error.h"

namespace vorn::platform {
namespace {

// withUser gives a copy of list with a full-access entry for uid (replacing one the list has).
Error addUserEntry(acl_t& list, uid_t uid, const std::string& path) {
  acl_entry_t entry;
  // An existing entry of the user is widened rather than doubled.
  bool found = false;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    // acl_get_qualifier hands back an allocated copy of the uid, which has to be freed on each
    // pass.
    auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
    if (q && *q == uid) found = true;
    if (q) acl_free(q);
    if (found) break;
  }
  if (!found) {
    if (acl_create_entry(&list, &entry) != 0) return SysError("acl_create_entry", path, errno);
    if (acl_set_tag_type(entry, ACL_USER) != 0 || acl_set_qualifier(entry, &uid) != 0)
      return SysError("acl_set_qualifier", path, errno);
  }
  acl_permset_t perms;
  if (acl_get_permset(entry, &perms) != 0) return SysError("acl_get_permset", path, errno);
  acl_add_perm(perms, ACL_READ);
  acl_add_perm(perms, ACL_WRITE);
  acl_add_perm(perms, ACL_EXECUTE);
  if (acl_set_permset(entry, perms) != 0) return SysError("acl_set_permset", path, errno);
  // The mask caps what a named user's entry grants: under a mask of r--, an rwx entry yields only
  // r--. Recomputing it as the union of the entries it covers makes the new rights effective.
  if (acl_calc_mask(&list) != 0) return SysError("acl_calc_mask", path, errno);
  return {};
}

}  // namespace

Error GrantFullAccess(const std::string& path, const std::string& account) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found);
  // An absent name gives rc 0 with found left null, so both are tested.
  if (rc != 0 || !found) return Error::New("unknown account: " + account);
  uid_t uid = pw.pw_uid;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);

  acl_t access = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!access) return SysError("acl_get_file", path, errno);
  Error err = addUserEntry(access, uid, path);
  if (!err && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access) != 0) err = SysError("acl_set_file", path, errno);
  if (err || !S_ISDIR(st.st_mode)) {
    acl_free(access);
    return err;
  }
  // A folder: the same entry in its default list, which starts from the access list when empty.
  acl_t def = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
  if (!def) {
    // The error is built before acl_free, which may overwrite errno.
    err = SysError("acl_get_file", path, errno);
    acl_free(access);
    return err;
  }
  acl_entry_t probe;
  // A default list needs owner, group and other entries to be valid, so an empty one cannot just
  // take the user entry; the copied access list brings them.
  if (acl_get_entry(def, ACL_FIRST_ENTRY, &probe) != 1) {
    acl_free(def);
    def = acl_dup(access);
  }
  acl_free(access);
  if (!def) return SysError("acl_dup", path, errno);
  err = addUserEntry(def, uid, path);
  if (!err && acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, def) != 0) err = SysError("acl_set_file", path, errno);
  acl_free(def);
  return err;
}

}  // namespace vorn::platform
