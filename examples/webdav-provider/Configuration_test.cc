#include "examples/webdav-provider/Configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "examples/folder-provider/TemporaryFolder.h"

namespace storix::example {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfigurationTest : public ::testing::Test {
 protected:
  void configure(const std::string &text) { folder_.write("WebDAV.kvs", text); }
  void credentials(const std::string &text, mode_t mode = 0600, const std::string &name = "WebDAV Credentials.kvs") {
    folder_.write(name, text);
    ::chmod(folder_.path(name).c_str(), mode);
  }
  Result<DavSettings> read() { return readConfiguration(folder_.root()); }
  std::string refusal() {
    const auto settings = read();
    EXPECT_FALSE(settings.ok());
    return settings.ok() ? "" : settings.error().message();
  }
  TemporaryFolder folder_;
};

constexpr const char *good = R"({"Name": "ann", "Password": "open sesame"})";

TEST_F(ConfigurationTest, AddressAndCredentialsAreRead) {
  configure(R"({"URL": "https://host.example/dav/a%20b"})");
  credentials(good);
  const auto settings = read();
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings.value().url, "https://host.example/dav/a%20b/");
  EXPECT_FALSE(settings.value().http.mayUsePlainHttp);
  ASSERT_TRUE(settings.value().http.credentials);
  EXPECT_EQ(settings.value().http.credentials->name, "ann");
  EXPECT_EQ(settings.value().http.credentials->password, "open sesame");
}

TEST_F(ConfigurationTest, CredentialsMayLieElsewhereOrBeMissing) {
  configure(R"({"URL": "https://host/", "CredentialsFile": "other.kvs"})");
  EXPECT_THAT(refusal(), HasSubstr(folder_.path("other.kvs")));
  credentials(good, 0600, "other.kvs");
  EXPECT_TRUE(read().ok());
  configure(R"({"URL": "https://host/", "CredentialsFile": ")" + folder_.path("other.kvs") + R"("})");
  EXPECT_TRUE(read().ok());
  configure(R"({"URL": "https://host/"})");
  ASSERT_TRUE(read().ok());
  EXPECT_FALSE(read().value().http.credentials);
}

TEST_F(ConfigurationTest, CredentialsThatOthersMayOpenAreRefused) {
  configure(R"({"URL": "https://host/"})");
  for (const mode_t mode : {0640U, 0604U, 0660U, 0610U, 0601U}) {
    credentials(good, mode);
    EXPECT_THAT(refusal(), HasSubstr("chmod 600")) << mode;
    EXPECT_THAT(refusal(), Not(HasSubstr("sesame")));
  }
  credentials(good, 0400);
  EXPECT_TRUE(read().ok());
}

TEST_F(ConfigurationTest, CredentialsOfSomebodyElseAreRefused) {
  configure(R"({"URL": "https://host/", "CredentialsFile": "/proc/1/status"})");
  if (::geteuid() == 0) {
    credentials(good);
    ASSERT_EQ(::chown(folder_.path("WebDAV Credentials.kvs").c_str(), 65534, 65534), 0);
    configure(R"({"URL": "https://host/"})");
  }
  EXPECT_THAT(refusal(), HasSubstr("must belong to you"));
}

TEST_F(ConfigurationTest, CredentialsThatAreNoFileAreRefused) {
  configure(R"({"URL": "https://host/"})");
  fs::create_directory(folder_.path("WebDAV Credentials.kvs"));
  EXPECT_THAT(refusal(), HasSubstr("ordinary file"));
  fs::remove(folder_.path("WebDAV Credentials.kvs"));
  ASSERT_EQ(::mkfifo(folder_.path("WebDAV Credentials.kvs").c_str(), 0600), 0);
  EXPECT_THAT(refusal(), HasSubstr("ordinary file"));
}

TEST_F(ConfigurationTest, OddCredentialsAreRefusedAndNotQuoted) {
  configure(R"({"URL": "https://host/"})");
  for (const char *text : {"", "ann:sesame", R"(["sesame"])", R"({"Name": "ann"})", R"({"Password": "sesame"})",
                           R"({"Name": "", "Password": "sesame"})", R"({"Name": 1, "Password": "sesame"})",
                           R"({"Name": "a:b", "Password": "sesame"})", R"({"Name": "ann", "Password": sesame})"}) {
    credentials(text);
    EXPECT_THAT(refusal(), HasSubstr("WebDAV Credentials.kvs")) << text;
    EXPECT_THAT(refusal(), Not(HasSubstr("sesame"))) << text;
  }
}

TEST_F(ConfigurationTest, OddConfigurationsAreRefusedWithAReason) {
  EXPECT_THAT(refusal(), HasSubstr("\"URL\""));
  const std::pair<const char *, const char *> refused[] = {
      {"", "WebDAV.kvs: at byte 0"},
      {"[]", "not a dictionary"},
      {"{}", "\"URL\""},
      {R"({"URL": 1})", "\"URL\""},
      {R"({"URL": ""})", "\"URL\""},
      {R"({"URL": "no address"})", "not an address"},
      {R"({"URL": "file:///etc"})", "https: or http:"},
      {R"({"URL": "ftp://host/"})", "https: or http:"},
      {R"({"URL": "https://ann:sesame@host/"})", "name or password"},
      {R"({"URL": "https://ann@host/"})", "name or password"},
      {R"({"URL": "https://host/?x"})", "\"?\""},
      {R"({"URL": "https://host/#x"})", "\"#\""},
      {R"({"URL": "https://host/", "CredentialsFile": 1})", "CredentialsFile"},
      {R"({"URL": "https://host/", "AllowPlainHTTP": "yes"})", "AllowPlainHTTP"},
  };
  for (const auto &[text, reason] : refused) {
    configure(text);
    EXPECT_THAT(refusal(), HasSubstr(reason)) << text;
    EXPECT_THAT(refusal(), Not(HasSubstr("sesame"))) << text;
  }
  configure(std::string(100'000, ' '));
  EXPECT_THAT(refusal(), HasSubstr("WebDAV.kvs"));
}

TEST_F(ConfigurationTest, APasswordDoesNotTravelUnencryptedUnlessThatIsWanted) {
  credentials(good);
  configure(R"({"URL": "http://host.example/"})");
  EXPECT_THAT(refusal(), HasSubstr("unencrypted"));
  configure(R"({"URL": "http://host.example/", "AllowPlainHTTP": false})");
  EXPECT_THAT(refusal(), HasSubstr("unencrypted"));
  for (const char *text :
       {R"({"URL": "http://host.example/", "AllowPlainHTTP": true})", R"({"URL": "http://127.0.0.1/"})",
        R"({"URL": "http://localhost:80/"})", R"({"URL": "http://[::1]/"})"}) {
    configure(text);
    EXPECT_TRUE(read().ok()) << text;
  }
  fs::remove(folder_.path("WebDAV Credentials.kvs"));
  configure(R"({"URL": "http://host.example/"})");
  EXPECT_TRUE(read().ok());
}

}  // namespace
}  // namespace storix::example
