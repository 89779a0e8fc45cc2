// The behaviour every ConfigRepo shares, as a type-parameterised suite. A
// test executable instantiates it with a harness per implementation:
//
//   struct Harness {
//     Harness();                          // a fresh, empty store
//     config::ConfigRepo& Repo();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, ConfigRepoContract, ::testing::Types<Harness>);
//
// The keys are ordinary settings: no implementation treats them as secrets.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/domain/config/config.h"

namespace tarnel::config::testing {

// Because the fixture is a template, each test body below is compiled once per harness type, and
// inherited names depend on that type. This is why the tests reach the helpers and ctx through
// this->. The helpers turn results into plain strings and bools, so a test can compare them in one
// line.
template <class Harness>
class ConfigRepoContract : public ::testing::Test {
 protected:
  // A new harness for each test lets several tests use the same keys, such as ui.theme, without
  // seeing one another's rows.
  void SetUp() override { h_ = std::make_unique<Harness>(); }
  void TearDown() override { h_.reset(); }

  // Usable only between SetUp and TearDown, as h_ is null outside them.
  ConfigRepo& repo() { return h_->Repo(); }

  // A failed read is recorded as a test failure and answered as "<error>", so the error result is
  // never dereferenced. A missing key and a stored empty value both give "", and Has is needed to
  // tell them apart.
  std::string Get(const std::string& key) {
    auto r = repo().Get(ctx, key);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : "<error>";
  }
  // The sealed value as text, or "<none>".
  std::string Sealed(const std::string& key) {
    // Two layers are unpacked here: the Result says whether the read worked, the optional inside
    // it whether a sealed row exists.
    auto r = repo().GetEncrypted(ctx, key);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return "<error>";
    if (!r->has_value()) return "<none>";
    base::ByteView v = (*r)->view();
    // Passing the size keeps NUL bytes inside the value, where a plain C string would end at the
    // first one.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }
  bool Has(const std::string& key) {
    auto r = repo().HasKey(ctx, key);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() && *r;
  }
  // ASSERT_TRUE returns from this helper only. After a failed write the calling test goes on, and
  // its later checks are likely to fail too.
  void SetSealed(const std::string& key, const std::string& value) {
    auto st =
        repo().SetEncrypted(ctx, key, base::ByteView(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  const base::Context ctx = base::Context::Background();

 private:
  std::unique_ptr<Harness> h_;
};

TYPED_TEST_SUITE_P(ConfigRepoContract);

TYPED_TEST_P(ConfigRepoContract, MissingKeysAreEmptyNotErrors) {
  EXPECT_EQ(this->Get("ui.theme"), "");
  EXPECT_EQ(this->Sealed("ui.theme"), "<none>");
  EXPECT_FALSE(this->Has("ui.theme"));
}

TYPED_TEST_P(ConfigRepoContract, PlainValuesAreReadBackAndOverwritten) {
  ASSERT_TRUE(this->repo().Set(this->ctx, "ui.theme", "dark").ok());
  ASSERT_TRUE(this->repo().Set(this->ctx, "ui.lang", "").ok());
  EXPECT_EQ(this->Get("ui.theme"), "dark");
  EXPECT_TRUE(this->Has("ui.theme"));
  EXPECT_TRUE(this->Has("ui.lang")) << "an empty value is still a row";
  EXPECT_EQ(this->Sealed("ui.theme"), "<none>") << "a plain row is not a sealed one";

  ASSERT_TRUE(this->repo().Set(this->ctx, "ui.theme", "light").ok());
  EXPECT_EQ(this->Get("ui.theme"), "light");
}

TYPED_TEST_P(ConfigRepoContract, SealedValuesAreReadOnlyAsSealedAndReplaceThePlainRow) {
  // The count of 6 is needed: without it the string would end at the NUL and hold just the 4
  // characters before it.
  const std::string secret("s3cr\0t", 6);
  this->SetSealed("smtp.token", secret);
  EXPECT_EQ(this->Sealed("smtp.token"), secret);
  EXPECT_EQ(this->Get("smtp.token"), "") << "a sealed row is never read as plain text";
  EXPECT_TRUE(this->Has("smtp.token"));

  // A key holds one kind of row: sealing a plain setting drops the plain one.
  ASSERT_TRUE(this->repo().Set(this->ctx, "ui.theme", "dark").ok());
  this->SetSealed("ui.theme", "sealed now");
  EXPECT_EQ(this->Get("ui.theme"), "");
  EXPECT_EQ(this->Sealed("ui.theme"), "sealed now");
}

TYPED_TEST_P(ConfigRepoContract, DeleteTakesEitherKindAndDeleteUnencryptedOnlyThePlainOne) {
  ASSERT_TRUE(this->repo().Set(this->ctx, "ui.theme", "dark").ok());
  ASSERT_TRUE(this->repo().Delete(this->ctx, "ui.theme").ok());
  EXPECT_EQ(this->Get("ui.theme"), "");
  EXPECT_FALSE(this->Has("ui.theme"));
  // Deleting a key that was never set counts as success.
  EXPECT_TRUE(this->repo().Delete(this->ctx, "never.set").ok());

  ASSERT_TRUE(this->repo().Set(this->ctx, "ui.lang", "en").ok());
  ASSERT_TRUE(this->repo().DeleteUnencrypted(this->ctx, "ui.lang").ok());
  EXPECT_EQ(this->Get("ui.lang"), "");
  EXPECT_FALSE(this->Has("ui.lang"));

  this->SetSealed("smtp.token", "tok");
  // The call must succeed although it has nothing plain to remove, and the two checks below show
  // that the sealed row stayed.
  ASSERT_TRUE(this->repo().DeleteUnencrypted(this->ctx, "smtp.token").ok());
  EXPECT_EQ(this->Sealed("smtp.token"), "tok");
  EXPECT_TRUE(this->Has("smtp.token"));
}

// A new TYPED_TEST_P must be added to this list as well, since GoogleTest reports a test that is
// defined but not listed.
REGISTER_TYPED_TEST_SUITE_P(ConfigRepoContract, MissingKeysAreEmptyNotErrors, PlainValuesAreReadBackAndOverwritten,
                            SealedValuesAreReadOnlyAsSealedAndReplaceThePlainRow,
                            DeleteTakesEitherKindAndDeleteUnencryptedOnlyThePlainOne);

}  // namespace tarnel::config::testing
