/*
 * Checks the database name rules, the displayed connection text and the unimplemented bases used
 * for fakes. Names run through a table that fixes the exact message for each refusal and requires
 * the ValidationError payload with it. The display test changes one DBConfig step by step, so each
 * expectation depends on the assignments before it.
 */
#include "pkg/domain/database/database.h"

#include <gtest/gtest.h>

#include "pkg/domain/database/unimplemented.h"

namespace tarnel::database {
namespace {

TEST(ValidateDatabaseNameTest, Table) {
  const std::string invalid = "database name contains invalid characters";
  const std::string mssql = "mssql database name must contain only letters, digits, and underscores";
  // The row with a NUL builds its string with an explicit length of 3; a plain literal would stop
  // at "a", which is a valid name.
  struct Case {
    std::string type, name, want;  // empty want: valid
  } cases[] = {
      {"mssql", "sales_2024", ""},
      {"mssql", "sales-2024", mssql},
      {"mssql", " sales", mssql},
      {"postgresql", "a;b", invalid},
      {"mysql", "a`b", invalid},
      {"mysql", "shop", ""},
      {"sqlite", "", ""},
      {"sqlite", "  ", ""},
      {"oracle", "x", "unsupported database type: oracle"},
      {"oracle", "", "database name is required"},
      {"postgresql", "  ", "database name is required"},
      {"postgresql", std::string("a\0b", 3), invalid},
      // A leading "-" would be read as an option by the dump tools.
      {"postgresql", "-h", invalid},
      {"mysql", "--all-databases", invalid},
      {"postgresql", "a-b", ""},
  };
  for (const auto& c : cases) {
    base::Status st = ValidateDatabaseName(c.type, c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.type << " " << c.name << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want) << c.type << " " << c.name;
      // If a name is wrongly accepted, the comparison above has already failed, and this test
      // keeps error() from being called on an ok status.
      if (!st.ok()) {
        EXPECT_NE(base::As<ValidationError>(st.error()), nullptr);
      }
    }
  }
}

TEST(DBConfigTest, ConnectionDisplayAndMask) {
  DBConfig c;
  c.Type = "mssql";
  c.Host = "srv";
  c.Database = "db";
  EXPECT_EQ(c.ConnectionDisplay(), "srv,1433/db");
  c.Type = "mysql";
  EXPECT_EQ(c.ConnectionDisplay(), "srv:3306/db");
  c.Type = "postgresql";
  EXPECT_EQ(c.ConnectionDisplay(), "srv:5432/db");
  // This port stays set for the next types, so it goes back to 0 before the type without a default
  // is tried.
  c.Port = 6543;
  EXPECT_EQ(c.ConnectionDisplay(), "srv:6543/db");
  c.Type = "other";
  c.Port = 0;
  EXPECT_EQ(c.ConnectionDisplay(), "srv:0/db");
  // Database still holds "db" here, yet only the host, which is the file path, is shown.
  c.Type = "sqlite";
  c.Host = "/x.db";
  EXPECT_EQ(c.ConnectionDisplay(), "/x.db");
  c.Password = "secret";
  c.MaskPassword();
  EXPECT_EQ(c.Password, "****");
}

// The bases of the database service's and store's fakes answer an error
// that is base::ErrNotImplemented naming the operation, also beside the
// names of a listing.
TEST(UnimplementedService, AnswersNotImplementedNamingTheOperation) {
  UnimplementedService svc;
  UnimplementedDBRepo repo;
  const auto ctx = base::Context::Background();
  auto [names, st] = svc.ListDatabaseNames(ctx, DBConfig{});
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(base::Is(st, base::ErrNotImplemented));
  EXPECT_EQ(st.message(), "not implemented: ListDatabaseNames");
  // CheckTool returns a plain struct with no room for an error, so the base can only answer "not
  // available".
  EXPECT_FALSE(svc.CheckTool("mysql").Available);
  auto task = repo.GetTask(ctx, 1);
  // The assertion ends the test on an unexpected success, before error() is read.
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error().message(), "not implemented: GetTask");
}

}  // namespace
}  // namespace tarnel::database
