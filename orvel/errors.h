// errors.h — the document database's error type and its catalogue of fixed errors.
//
// Every error the database hands out is a database error: a vorn::Error whose top node carries the
// error's own sentence (its message) and, optionally, the cause it wraps. Its text is the message
// alone, or "message: cause text". Fixed errors are made once and recognised through the wrap
// chain with vorn::Is, so they keep matching however deeply they are wrapped.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace vorn::orvel {

// The payload that marks a vorn::Error as a database error; it holds the error's own message.
struct DbErrorInfo {
  std::string message;
};

// NewError makes a database error with the message and an optional cause (and code, when given).
[[nodiscard]] Error NewError(std::string message, Error cause = {});
[[nodiscard]] Error NewError(ErrorCode code, std::string message, Error cause = {});
// IsDbError reports whether the error itself (not its causes) is a database error.
[[nodiscard]] bool IsDbError(const Error& err);
// ErrorMessage gives a database error's own message (without the cause); the full text otherwise.
[[nodiscard]] std::string ErrorMessage(const Error& err);
// Rewrap gives a database error with err's message wrapping cause; with no cause, err unchanged.
[[nodiscard]] Error Rewrap(const Error& err, Error cause);

// The catalogue, in the order in which it is made.
inline const Error ErrDocumentNotFound = NewError(ErrorCode::NotFound, "document not found");
inline const Error ErrEngineClosed = NewError("storage engine use after close");
inline const Error ErrDocumentExists = NewError(ErrorCode::AlreadyExists, "cannot insert, document already exists");
inline const Error ErrDocumentMissing = NewError(ErrorCode::NotFound, "cannot update, document does not exist");
inline const Error ErrBatchHasErrors = NewError("batch has errors");
inline const Error ErrTransactionClosed = NewError("transaction already closed");
inline const Error ErrNestedTransaction = NewError("nested transactions are not supported");
inline const Error ErrTransactionCommitFailed = NewError("transaction commit failed");
inline const Error ErrNotAuthorized =
    NewError(ErrorCode::Permission, "you are not authorized to perform this operation");
inline const Error ErrInvalidSessionToken = NewError("invalid or expired session token");
inline const Error ErrInvalidClusterPSK = NewError("invalid cluster PSK");
inline const Error ErrInvalidCredentials = NewError("invalid credentials");
inline const Error ErrBadRequest = NewError(ErrorCode::Invalid, "bad request, invalid or missing parameters");
inline const Error ErrCursorAccess = NewError("cursor error while accessing document");
inline const Error ErrFinder = NewError("finder error");
inline const Error ErrUnknownCommand = NewError("unknown command");
inline const Error ErrUnexpectedException = NewError("unexpected exception");
inline const Error ErrDatabaseOperation = NewError("database operation error");
inline const Error ErrNoWritePermission = NewError(ErrorCode::Permission, "no write permission for this database");
inline const Error ErrDatabaseDropped = NewError("database was dropped, operation not allowed");
inline const Error ErrScrollerNotFound =
    NewError(ErrorCode::NotFound, "scroller not found; it may have been evicted due to inactivity");
inline const Error ErrForbidden =
    NewError(ErrorCode::Permission, "forbidden, you are not allowed to access this resource");
inline const Error ErrSkipBeyondHardLimit =
    NewError("skip offset is >= result set hard limit: the query would require scanning beyond the allowed limit");
inline const Error ErrResultTruncated = NewError(
    "result set was truncated by a server side limit; add an explicit Limit and page, or raise the "
    "configured limits");
inline const Error ErrContinuationMismatch =
    NewError("the continuation token does not belong to this query or its plan has changed; restart the query");
inline const Error ErrResumeNotSupported =
    NewError("this query builder cannot resume a query from a continuation token");
// ErrNoSpace: the store refused a write because its disk is full; it writes again by itself once
// space is freed.
inline const Error ErrNoSpace = NewError(ErrorCode::ResourceExhausted, "no space left on the database's disk");

// WrapError: with no error, a new database error with the formatted message; a database error
// comes back unchanged (fixed values keep matching); with an empty format the message is the
// error's own text; otherwise the formatted message wrapping the error.
template <class... Args>
[[nodiscard]] Error WrapError(const Error& err, std::string_view format, const Args&... args) {
  if (!err) return NewError(Sprintf(format, args...));
  if (IsDbError(err)) return err;
  if (format.empty()) return NewError(err.Message(), err);
  return NewError(Sprintf(format, args...), err);
}

}  // namespace vorn::orvel
