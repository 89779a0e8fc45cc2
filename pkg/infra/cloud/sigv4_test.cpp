// Signature Version 4 against the published examples: the four S3 examples
// of the S3 API documentation and three of the general test suite.
#include "pkg/infra/cloud/sigv4.h"

#include <gtest/gtest.h>

#include "pkg/base/bytes.h"

namespace tarnel::cloud {
namespace {

TEST(S3BackendSigning, ThePublishedExamples) {
  const std::string emptyHash = base::Sha256Hex(std::string_view());
  const std::string putHash = base::Sha256Hex(std::string_view("Welcome to Amazon S3."));
  const SigV4Credentials s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
  const base::Time s3Time = base::Time::Date(2013, 5, 24, 0, 0, 0, 0);
  const std::string host = "examplebucket.s3.amazonaws.com";
  // The S3 examples: one bucket, key pair and instant.
  struct S3Case {
    const char* name;
    const char* method;
    std::string uri, query;
    HeaderList headers;
    std::string payload;
    const char* signature;
  } s3cases[] = {
      {"GET object with a range",
       "GET",
       "/test.txt",
       "",
       {{"Host", host},
        {"Range", "bytes=0-9"},
        {"x-amz-content-sha256", emptyHash},
        {"x-amz-date", "20130524T000000Z"}},
       emptyHash,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       "PUT",
       "/" + uriEncode("test$file.text", false),
       "",
       {{"Host", host},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", putHash}},
       putHash,
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       "GET",
       "/",
       canonicalQueryString({{"lifecycle", ""}}),
       {{"Host", host}, {"x-amz-content-sha256", emptyHash}, {"x-amz-date", "20130524T000000Z"}},
       emptyHash,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       "GET",
       "/",
       canonicalQueryString({{"prefix", "J"}, {"max-keys", "2"}}),
       {{"Host", host}, {"x-amz-content-sha256", emptyHash}, {"x-amz-date", "20130524T000000Z"}},
       emptyHash,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : s3cases) {
    SigV4Signature s = signV4(c.method, c.uri, c.query, c.headers, c.payload, s3, s3Time);
    EXPECT_EQ(s.Signature, c.signature) << c.name << "\n" << s.CanonicalRequest << "\n--\n" << s.StringToSign;
  }
  // The general test suite: service "service", an empty body, the headers
  // Host and X-Amz-Date.
  const SigV4Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
  const HeaderList suiteHeaders = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  struct SuiteCase {
    const char* name;
    const char* method;
    std::string query;
    const char* signature;
  } suiteCases[] = {
      {"get-vanilla", "GET", "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", canonicalQueryString({{"Param2", "value2"}, {"Param1", "value1"}}),
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const auto& c : suiteCases) {
    SigV4Signature s =
        signV4(c.method, "/", c.query, suiteHeaders, emptyHash, suite, base::Time::Date(2015, 8, 30, 12, 36, 0, 0));
    EXPECT_EQ(s.Signature, c.signature) << c.name << "\n" << s.CanonicalRequest;
  }
  SigV4Signature get = signV4("GET", "/test.txt", "", s3cases[0].headers, emptyHash, s3, s3Time);
  EXPECT_EQ(get.Authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(get.Authorization.find("wJalrXUtnFEMI"), std::string::npos);
}

TEST(S3BackendSigning, EscapingOfKeysAndQueries) {
  EXPECT_EQ(uriEncode("qz/ab/a b+c~d_e.f-g", false), "qz/ab/a%20b%2Bc~d_e.f-g");
  EXPECT_EQ(uriEncode("a/b", true), "a%2Fb");
  EXPECT_EQ(uriEncode("\xc3\xa9t\xc3\xa9", false), "%C3%A9t%C3%A9");
  EXPECT_EQ(canonicalQueryString({{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x=/y"}}),
            "continuation-token=x%3D%2Fy&list-type=2&prefix=a%20b%2Fc");
  EXPECT_EQ(canonicalQueryString({{"object-lock", ""}}), "object-lock=");
  EXPECT_EQ(amzDate(base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 3600)), "20260102T020405Z");
}

}  // namespace
}  // namespace tarnel::cloud
