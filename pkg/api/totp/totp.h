// Time-based one-time codes for the second login factor.
//
// HOTP with HMAC-SHA1 and six digits, and TOTP with 30-second steps counted
// from the Unix epoch. A secret is 20 random bytes written as 32 characters
// of standard base32 (A-Z, 2-7, never "="); it must be stored exactly as
// generated, since checking decodes it strictly.
//
// Checking never fails: malformed secrets or codes simply do not match. A code
// is accepted in its own step and in each neighbouring step (up to 90 s in
// all); TOTPReplayGuard refuses any code whose step is not later than the last
// one accepted for the same secret.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace tarnel::api {

// A new secret from the secure random source; a failure of the source is
// returned unchanged.
base::Result<std::string> generateTOTPSecret();
// The same with the random source given (tests).
using TOTPRandomSource = std::function<base::Result<base::Bytes>(size_t)>;
base::Result<std::string> generateTOTPSecretFrom(const TOTPRandomSource& random);

// True when the six-digit HOTP value of the key and counter equals code. The
// comparison takes the same time wherever the digits differ.
bool validateHOTP(base::ByteView key, uint64_t counter, std::string_view code);

// The time step among the current one (clock's Unix seconds / 30) and its two
// neighbours, tried as t-1, t, t+1, whose code equals code; nullopt when none
// does or when the secret or code is malformed.
std::optional<int64_t> matchTOTPStep(const base::Clock& clock, std::string_view secret, std::string_view code);

// The otpauth:// link that authenticator apps import. Issuer and account are
// escaped as a URL path segment; the secret is inserted as it is.
std::string totpAuthURL(std::string_view secret, std::string_view account, std::string_view issuer);

// Replay memory of accepted codes: per secret (keyed by the SHA-256 of its
// text) the last accepted time step. It lives in memory only, only grows, and
// is shared by every caller that checks codes of the same secret (setup
// confirmation, login, disabling). The API server holds one of these as its
// totpReplayMu / totpLastStep pair. Safe for concurrent use: of two requests
// with the same code in the same step exactly one is accepted.
class TOTPReplayGuard {
 public:
  explicit TOTPReplayGuard(std::shared_ptr<base::Clock> clock);

  // True when code is valid for secret now and its step is later than any
  // step accepted before for the same secret; records the accepted step.
  bool validateTOTP(std::string_view secret, std::string_view code);

 private:
  using Key = std::array<uint8_t, 32>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

  std::shared_ptr<base::Clock> clock_;
  std::mutex totpReplayMu;
  // Created on first use.
  std::unique_ptr<std::unordered_map<Key, int64_t, KeyHash>> totpLastStep;
};

}  // namespace tarnel::api
