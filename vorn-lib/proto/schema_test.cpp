// The link schema as the generated descriptors see it: names, numbers and types that reach the
// wire, and the method order of every service.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-lib/proto/vorn.pb.h"

namespace {

namespace gp = google::protobuf;
namespace v = com::quorvelle::vorn;

// Any generated message leads to the file descriptor; FileInfo serves as the way in for all the
// tests here.
const gp::FileDescriptor* File() { return v::FileInfo::descriptor()->file(); }

// Pins the counts and positions of the file's top-level declarations. Adding a message changes the
// total here and in MessageOrder, and placing it before the end also shifts the indexes below.
TEST(Schema, FileShape) {
  const auto* f = File();
  EXPECT_EQ(f->name(), "vorn.proto");
  EXPECT_EQ(f->package(), "com.quorvelle.vorn");
  EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
  // With no imports, the schema can use no well-known types such as Timestamp, which is why times
  // appear as plain int64 fields.
  EXPECT_EQ(f->dependency_count(), 0);
  EXPECT_EQ(f->message_type_count(), 79);
  EXPECT_EQ(f->enum_type_count(), 3);
  EXPECT_EQ(f->service_count(), 3);
  EXPECT_EQ(f->extension_count(), 0);
  // Index of a message in the file, as its descriptor reports it.
  EXPECT_EQ(v::FileInfo::descriptor()->index(), 0);
  // Indexes count from 0 in declaration order and mark the borders of three blocks: 0 to 41 is 42
  // messages, 42 to 56 is 15 for LinkService, and 57 to 78 is 22 for SessionService, 79 together.
  EXPECT_EQ(v::CopyRangeProgress::descriptor()->index(), 41);
  EXPECT_EQ(v::LinkRequest::descriptor()->index(), 42);
  EXPECT_EQ(v::ReportVFSHealthResponse::descriptor()->index(), 56);
  EXPECT_EQ(v::StrongProof::descriptor()->index(), 57);
  EXPECT_EQ(v::ListPrincipalGrantsResponse::descriptor()->index(), 78);
  // Enums have an index sequence of their own, so it starts again at 0 instead of going on from
  // the messages.
  EXPECT_EQ(v::OverwritePolicy_descriptor()->index(), 0);
  EXPECT_EQ(v::VerifyMode_descriptor()->index(), 1);
  EXPECT_EQ(v::RevokeTarget_descriptor()->index(), 2);
  EXPECT_EQ(v::FileInfo::descriptor()->full_name(), "com.quorvelle.vorn.FileInfo");
  EXPECT_EQ(v::OverwritePolicy_descriptor()->full_name(), "com.quorvelle.vorn.OverwritePolicy");
  // No nested types, oneofs or maps anywhere.
  for (int i = 0; i < f->message_type_count(); ++i) {
    const auto* m = f->message_type(i);
    // A map field would show up here too, since protobuf generates a nested entry message for each
    // map.
    EXPECT_EQ(m->nested_type_count(), 0) << m->name();
    // This count includes the synthetic oneof that protobuf makes for a proto3 "optional" field,
    // so such a field fails here as well.
    EXPECT_EQ(m->oneof_decl_count(), 0) << m->name();
    EXPECT_EQ(m->enum_type_count(), 0) << m->name();
  }
}

// Compares the declaration order name by name, so swapping two messages fails even though the
// total stays 79. A new message must be entered here at the same position as in the schema.
TEST(Schema, MessageOrder) {
  const std::vector<std::string> vorn = {
      "FileInfo", "ReadDirRequest", "ReadDirResponse", "MakeDirRequest", "MakeDirResponse", "StatRequest",
      "StatResponse", "RemoveRequest", "RemoveResponse", "RenameRequest", "RenameResponse", "OpenRequest",
      "OpenFileRequest", "OpenFileResponse", "ChmodRequest", "ChmodResponse", "ChtimesRequest", "ChtimesResponse",
      "SymlinkRequest", "SymlinkResponse", "SeekRequest", "SeekResponse", "ReadRequest", "ReadAtRequest",
      "ReadResponse", "WriteRequest", "WriteAtRequest", "WriteResponse", "CloseRequest", "CloseResponse",
      "TreeSizeRequest", "TreeSizeResponse", "WriteStreamRequest", "WriteStreamResponse", "ReadStreamRequest",
      "ReadStreamResponse", "TransferToVFSRequest", "TransferToVFSProgress", "HashFileRequest", "HashFileResponse",
      "CopyRangeRequest", "CopyRangeProgress",
      // LinkService
      "LinkRequest", "LinkResponse", "TransferEntry", "SubmitTransferRequest", "TransferJobEvent",
      "SubmitTransferResponse", "WatchTransferRequest", "CancelTransferRequest", "CancelTransferResponse",
      "ProbeAdmissionRequest", "ProbeAdmissionResponse", "VFSHealthGrant", "VFSHealthEntry", "ReportVFSHealthRequest",
      "ReportVFSHealthResponse",
      // SessionService
      "StrongProof", "EstablishSessionRequest", "EstablishSessionResponse", "RevokeSessionRequest",
      "RevokeSessionResponse", "PushRosterRequest", "PushRosterResponse", "ProbePermissionsRequest",
      "ProbePermissionsResponse", "RenewSessionsRequest", "RenewSessionsResponse", "OpenParallelLinkRequest",
      "OpenParallelLinkResponse", "OfferUpdateRequest", "OfferUpdateResponse", "OfferRehomeRequest",
      "OfferRehomeResponse", "CollectLogAnchorsRequest", "CollectLogAnchorsResponse", "ListPrincipalGrantsRequest",
      "PrincipalGrant", "ListPrincipalGrantsResponse"};
  // Asserted, not just expected, because the loop below indexes the list up to 78 and would read
  // past the end of a shorter one.
  ASSERT_EQ(vorn.size(), 79u);
  for (int i = 0; i < 79; ++i) EXPECT_EQ(File()->message_type(i)->name(), vorn[i]) << i;
}

// One row per field: message, number, name, type (with "repeated " for repeated fields).
struct FieldRow {
  // The message is looked up by its short name within the file, without the package.
  const char* message;
  int number;
  const char* name;
  // Must match what TypeOf builds: a scalar's protobuf name, or the short name of a message or
  // enum type.
  const char* type;
};

// Renders a field's type as the table spells it. For message and enum fields type_name() would
// give just "message" or "enum", so the name of the referred type is taken instead.
// PushRosterRequest.records comes out as "repeated bytes", ReadDirResponse.entries as "repeated
// FileInfo" and TransferToVFSRequest.verify as "VerifyMode".
std::string TypeOf(const gp::FieldDescriptor* f) {
  std::string t = f->is_repeated() ? "repeated " : "";
  if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) return t + f->message_type()->name();
  if (f->type() == gp::FieldDescriptor::TYPE_ENUM) return t + f->enum_type()->name();
  return t + f->type_name();
}

// Checks a selection of fields, not the whole schema: TransferJobEvent has 20 fields but only
// numbers 19 and 20 have rows. A change to a field without a row passes the loop unnoticed, so a
// field whose wire form matters needs a row of its own.
TEST(Schema, FieldsOfEachService) {
  const FieldRow rows[] = {
      {"FileInfo", 1, "name", "string"},
      {"FileInfo", 2, "size", "int64"},
      {"FileInfo", 3, "mode", "uint32"},
      {"FileInfo", 4, "mod_time", "int64"},
      {"FileInfo", 5, "is_dir", "bool"},
      {"ReadDirResponse", 1, "entries", "repeated FileInfo"},
      {"StatResponse", 1, "info", "FileInfo"},
      {"OpenRequest", 4, "offset", "uint64"},
      {"OpenFileRequest", 4, "flags", "uint32"},
      {"SeekRequest", 1, "file_handle", "string"},
      {"SeekRequest", 2, "offset", "int64"},
      {"SeekRequest", 3, "whence", "uint32"},
      {"SeekRequest", 4, "sess", "string"},
      {"ReadAtRequest", 2, "size", "uint32"},
      {"ReadAtRequest", 3, "offset", "int64"},
      {"WriteResponse", 1, "bytes_written", "uint32"},
      {"WriteStreamRequest", 3, "data", "bytes"},
      {"WriteStreamResponse", 2, "bytes_written", "int64"},
      {"ReadStreamRequest", 3, "chunk_size", "uint32"},
      {"TransferToVFSRequest", 8, "overwrite", "OverwritePolicy"},
      {"TransferToVFSRequest", 9, "verify", "VerifyMode"},
      {"CopyRangeRequest", 2, "dst_handle", "string"},
      {"CopyRangeRequest", 9, "length", "int64"},
      {"LinkRequest", 1, "client_id", "string"},
      {"LinkRequest", 6, "link_index", "uint32"},
      {"LinkResponse", 3, "max_parallel_links", "uint32"},
      {"SubmitTransferRequest", 6, "entries", "repeated TransferEntry"},
      {"SubmitTransferRequest", 12, "allow_empty_source", "bool"},
      {"TransferJobEvent", 19, "times_preserved", "bool"},
      {"TransferJobEvent", 20, "warning", "string"},
      {"VFSHealthEntry", 9, "attempts", "uint32"},
      {"VFSHealthEntry", 10, "grants", "repeated VFSHealthGrant"},
      {"VFSHealthEntry", 11, "grants_truncated", "bool"},
      {"ReportVFSHealthRequest", 5, "failed", "repeated VFSHealthEntry"},
      {"EstablishSessionRequest", 5, "proof", "StrongProof"},
      {"EstablishSessionResponse", 3, "lease_ttl_seconds", "uint32"},
      {"RevokeSessionRequest", 1, "target", "RevokeTarget"},
      {"RevokeSessionRequest", 5, "epoch", "uint64"},
      {"PushRosterRequest", 1, "records", "repeated bytes"},
      {"ProbePermissionsResponse", 1, "permissions", "repeated int32"},
      {"OfferUpdateRequest", 4, "valid_until", "int64"},
      {"CollectLogAnchorsResponse", 5, "anchors", "repeated bytes"},
      {"PrincipalGrant", 2, "granted_on", "int64"},
  };
  for (const auto& r : rows) {
    // A null result must stop the test, since the next step dereferences it; the same holds for
    // the field lookup.
    const auto* m = File()->FindMessageTypeByName(r.message);
    ASSERT_NE(m, nullptr) << r.message;
    // Looked up by number because the number identifies a field on the wire. A renumbered field is
    // then reported as missing or as a name mismatch, and a renamed one as a name mismatch.
    const auto* f = m->FindFieldByNumber(r.number);
    ASSERT_NE(f, nullptr) << r.message << "." << r.number;
    EXPECT_EQ(f->name(), r.name) << r.message;
    EXPECT_EQ(TypeOf(f), r.type) << r.message << "." << r.name;
    // Only singular message fields may track presence. A scalar or enum marked "optional" would
    // fail, while repeated fields never have presence; EstablishSessionRequest.proof has it and
    // passes because it is a message.
    EXPECT_FALSE(f->has_presence() && f->type() != gp::FieldDescriptor::TYPE_MESSAGE) << r.message << "." << r.name;
  }
  // The JSON name is by default the field name in lowerCamelCase, so renaming a field also changes
  // its JSON form.
  EXPECT_EQ(File()->FindMessageTypeByName("FileInfo")->FindFieldByName("mod_time")->json_name(), "modTime");
  EXPECT_EQ(File()->FindMessageTypeByName("CollectLogAnchorsResponse")->FindFieldByName("key_fp")->json_name(),
            "keyFp");
  // Field counts of messages with and without fields.
  EXPECT_EQ(File()->FindMessageTypeByName("TransferJobEvent")->field_count(), 20);
  // Messages without fields still exist as types of their own, so fields can be added later
  // without changing a method's signature.
  EXPECT_EQ(File()->FindMessageTypeByName("MakeDirResponse")->field_count(), 0);
  EXPECT_EQ(File()->FindMessageTypeByName("ListPrincipalGrantsRequest")->field_count(), 0);
}

// Flattens a service into one string per method, "name:kind:input:output", in declaration order,
// so that one vector comparison covers names, streaming, types and order. WatchTransfer streams
// only from the server and gives "WatchTransfer:server:WatchTransferRequest:TransferJobEvent".
std::vector<std::string> Methods(const char* service) {
  std::vector<std::string> out;
  const auto* s = File()->FindServiceByName(service);
  // An unknown service gives an empty list, so the caller's comparison fails with a readable
  // difference instead of a null dereference.
  for (int i = 0; s && i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // The two flags are independent: both set is "bidi", one alone names the side that streams,
    // and neither is "unary".
    std::string kind = m->client_streaming() ? (m->server_streaming() ? "bidi" : "client")
                                             : (m->server_streaming() ? "server" : "unary");
    out.push_back(m->name() + ":" + kind + ":" + m->input_type()->name() + ":" + m->output_type()->name());
  }
  return out;
}

// Pins the order of services and of their methods. The vectors are compared element by element, so
// moving a method fails just as renaming it does.
TEST(Schema, ServiceMethodOrder) {
  EXPECT_EQ(File()->service(0)->name(), "VornService");
  EXPECT_EQ(File()->service(1)->name(), "LinkService");
  EXPECT_EQ(File()->service(2)->name(), "SessionService");
  // Several methods share message types, such as Stat and Lstat or the three removals, so a field
  // added to one of those messages reaches every method that uses it.
  EXPECT_EQ(Methods("VornService"),
            (std::vector<std::string>{"ReadDir:unary:ReadDirRequest:ReadDirResponse",
                                      "Mkdir:unary:MakeDirRequest:MakeDirResponse",
                                      "MkdirAll:unary:MakeDirRequest:MakeDirResponse",
                                      "Stat:unary:StatRequest:StatResponse",
                                      "Lstat:unary:StatRequest:StatResponse",
                                      "Rmdir:unary:RemoveRequest:RemoveResponse",
                                      "RemoveAll:unary:RemoveRequest:RemoveResponse",
                                      "Remove:unary:RemoveRequest:RemoveResponse",
                                      "Rename:unary:RenameRequest:RenameResponse",
                                      "Chmod:unary:ChmodRequest:ChmodResponse",
                                      "Chtimes:unary:ChtimesRequest:ChtimesResponse",
                                      "Open:unary:OpenRequest:OpenFileResponse",
                                      "OpenFile:unary:OpenFileRequest:OpenFileResponse",
                                      "Symlink:unary:SymlinkRequest:SymlinkResponse",
                                      "Seek:unary:SeekRequest:SeekResponse",
                                      "Read:unary:ReadRequest:ReadResponse",
                                      "ReadAt:unary:ReadAtRequest:ReadResponse",
                                      "Write:unary:WriteRequest:WriteResponse",
                                      "WriteAt:unary:WriteAtRequest:WriteResponse",
                                      "Close:unary:CloseRequest:CloseResponse",
                                      "WriteStream:bidi:WriteStreamRequest:WriteStreamResponse",
                                      "ReadStream:server:ReadStreamRequest:ReadStreamResponse",
                                      "TreeSize:unary:TreeSizeRequest:TreeSizeResponse",
                                      "TransferToVFS:server:TransferToVFSRequest:TransferToVFSProgress",
                                      "HashFile:unary:HashFileRequest:HashFileResponse",
                                      "CopyRange:server:CopyRangeRequest:CopyRangeProgress"}));
  EXPECT_EQ(Methods("LinkService"),
            (std::vector<std::string>{"Link:unary:LinkRequest:LinkResponse",
                                      "SubmitTransfer:unary:SubmitTransferRequest:SubmitTransferResponse",
                                      "WatchTransfer:server:WatchTransferRequest:TransferJobEvent",
                                      "CancelTransfer:unary:CancelTransferRequest:CancelTransferResponse",
                                      "ProbeAdmission:unary:ProbeAdmissionRequest:ProbeAdmissionResponse",
                                      "ReportVFSHealth:unary:ReportVFSHealthRequest:ReportVFSHealthResponse"}));
  auto session = Methods("SessionService");
  // Only the number of methods and the two ends are pinned for this service; a swap among the
  // middle eight passes. The size is asserted first because front() and back() on an empty vector
  // are undefined.
  ASSERT_EQ(session.size(), 10u);
  EXPECT_EQ(session.front(), "EstablishSession:unary:EstablishSessionRequest:EstablishSessionResponse");
  EXPECT_EQ(session.back(), "ListPrincipalGrants:unary:ListPrincipalGrantsRequest:ListPrincipalGrantsResponse");
}

// Turns from the descriptors to behaviour: enum names and numbers, and the bytes that messages
// really encode to.
TEST(Schema, EnumsAndWireForms) {
  EXPECT_EQ(v::OverwritePolicy_Name(v::OVERWRITE_ALWAYS), "OVERWRITE_ALWAYS");
  // Enum values travel as numbers, so renumbering one would change its meaning for a peer built
  // from the earlier schema.
  EXPECT_EQ(v::VERIFY_SIZE, 2);
  EXPECT_EQ(v::REVOKE_TARGET_EPOCH, 3);
  v::RevokeTarget t{};
  // Parsing matches the full value name exactly. It is asserted because t holds a usable result
  // only when parsing succeeds.
  ASSERT_TRUE(v::RevokeTarget_Parse("REVOKE_TARGET_SUB", &t));
  EXPECT_EQ(t, v::REVOKE_TARGET_SUB);

  // Zero values are not sent: an all-zero message encodes to no bytes.
  v::EstablishSessionResponse zero;
  EXPECT_EQ(zero.SerializeAsString().size(), 0u);
  EXPECT_EQ(v::ListPrincipalGrantsRequest().SerializeAsString().size(), 0u);

  // A number the schema does not name is kept (open enums).
  v::TransferToVFSRequest tr;
  tr.set_overwrite(static_cast<v::OverwritePolicy>(7));
  v::TransferToVFSRequest back;
  // Goes through bytes on purpose: reading tr directly would show only that the setter stored 7,
  // not that parsing keeps it.
  ASSERT_TRUE(back.ParseFromString(tr.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.overwrite()), 7);

  // An empty nested proof differs on the wire from an absent one.
  v::EstablishSessionRequest without, with;
  // Calling the mutable accessor is enough to create the nested message and mark it present, even
  // with nothing set in it.
  with.mutable_proof();
  EXPECT_EQ(without.SerializeAsString().size(), 0u);
  // 0x2a is 42, that is field number 5 shifted left by 3, plus wire type 2 (length-delimited);
  // 0x00 is the length of the empty proof. The explicit size 2 is needed because a string built
  // from the literal alone would stop at the zero byte and hold one byte.
  EXPECT_EQ(with.SerializeAsString(), std::string("\x2a\x00", 2));
  EXPECT_EQ(with.proof().pubkey(), "");

  // Negative times travel as negative int64.
  v::PrincipalGrant g;
  // A plain int64 is sent as a varint of its 64-bit two's complement, so -1 takes ten bytes after
  // the tag; it must come back with its sign.
  g.set_granted_on(-1);
  v::PrincipalGrant g2;
  ASSERT_TRUE(g2.ParseFromString(g.SerializeAsString()));
  EXPECT_EQ(g2.granted_on(), -1);
}

}  // namespace
