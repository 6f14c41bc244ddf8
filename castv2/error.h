// The error of every Cast v2 client operation: a kind and its display text.
#pragma once

#include <string>

#include "core/result.h"

namespace vm::castv2 {

enum class CastErrorKind {
  Tls,             // the TLS client could not be set up
  Internal,        // a reply that ends an exchange with a fixed text
  Io,              // socket, TLS stream or name resolution
  Protobuf,        // frame body encoding or decoding
  Json,            // JSON writing or reading
  Parsing,         // an unknown metadata type
  InvalidDnsName,  // a host text that is neither an address nor a DNS name
};

struct CastClientError {
  CastErrorKind kind = CastErrorKind::Internal;
  std::string text;  // unused for InvalidDnsName

  bool operator==(const CastClientError&) const = default;
};

template <class T>
using CastResult = Result<T, CastClientError>;
using CastStatus = Result<void, CastClientError>;

inline Unexpected<CastClientError> cast_fail(CastErrorKind kind, std::string text = {}) {
  return {CastClientError{kind, std::move(text)}};
}

// The text a caller puts into its own messages: the carried text, or "invalid dns name".
std::string cast_client_error_display(const CastClientError& e);

// An operating-system error as "{description} (os error {n})".
std::string os_error_text(int err);

}  // namespace vm::castv2
