// The certificate generator: the written file as OpenSSL's tools and a TLS server
// context see it, its subject, validity and key, its name, mode and the values
// that must leave no file; then its dialog on a real (virtual) display.
#define ORNIX_PANEL_TEST_GUI
#include "panel/certificate_generator.h"

#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <wx/button.h>
#include <wx/msgdlg.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "panel_test_support.h"
#include "platform/file.h"
#include "platform/system.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// Output (stdout and stderr) and exit status of a command.
std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// One generated certificate shared by the tests that inspect it: key generation is slow.
class CertificateGeneratorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/ornix-cert-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    folder_ = new fs::path(pattern);
    fs::create_directory(*folder_ / "certs");
    path_ = new fs::path(certificatePath(folder_->string() + "/", 2007, 1, 13));
    // An older file of the same day is replaced, and loses its wider mode.
    std::ofstream(*path_) << "old certificate\n";
    ::chmod(path_->c_str(), 0644);
    started_ = std::time(nullptr);
    result_ = generateSelfSignedCertificate("US", "CA", "Z\xc3\xbcrich", "My Company", "My Group", "ftp.example.com",
                                            kCertificateSerial, path_->c_str());
    finished_ = std::time(nullptr);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete path_;
  }
  void SetUp() override { ASSERT_EQ(result_, 0); }

  static X509* readCertificate() {
    FILE* in = std::fopen(path_->c_str(), "r");
    if (!in) return nullptr;
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);  // skips the key before it
    std::fclose(in);
    return cert;
  }

  static inline fs::path* folder_ = nullptr;
  static inline fs::path* path_ = nullptr;
  static inline int result_ = -1;
  static inline std::time_t started_ = 0;
  static inline std::time_t finished_ = 0;
};

TEST_F(CertificateGeneratorTest, FileHoldsTheRsaKeyThenTheCertificateOwnerOnly) {
  const std::string text = paneltest::readFile(*path_);
  EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << text.substr(0, 40);
  size_t keyEnd = text.find("-----END RSA PRIVATE KEY-----\n");
  ASSERT_NE(keyEnd, std::string::npos);
  EXPECT_EQ(text.find("-----BEGIN CERTIFICATE-----\n"), keyEnd + 30);
  EXPECT_EQ(text.size() - text.rfind("-----END CERTIFICATE-----\n"), 26u);
  EXPECT_EQ(text.find("ENCRYPTED"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(namesIn(*folder_ / "certs"), std::vector<std::string>{"ftps_sslcert_2007113.pem"});
}

TEST_F(CertificateGeneratorTest, OpenSslToolsAcceptKeyAndCertificate) {
  auto [text, status] = run("openssl x509 -noout -text -nameopt RFC2253 -in " + path_->string());
  EXPECT_EQ(status, 0) << text;
  for (const char* expected : {"Version: 3 (0x2)", "Serial Number: 105 (0x69)",
                               "Signature Algorithm: sha256WithRSAEncryption", "Public-Key: (2048 bit)",
                               "Issuer: CN=ftp.example.com,OU=My Group,O=My Company,L=Z",
                               "Subject: CN=ftp.example.com,OU=My Group,O=My Company,L=Z"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  auto [check, checkStatus] = run("openssl rsa -check -noout -in " + path_->string());
  EXPECT_EQ(checkStatus, 0) << check;
  EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;
}

TEST_F(CertificateGeneratorTest, SubjectValidityAndKeySize) {
  X509* cert = readCertificate();
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 105);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

  const struct {
    int nid;
    const char* value;
  } subject[] = {{NID_countryName, "US"},         {NID_stateOrProvinceName, "CA"},
                 {NID_localityName, "Z\xc3\xbcrich"}, {NID_organizationName, "My Company"},
                 {NID_organizationalUnitName, "My Group"}, {NID_commonName, "ftp.example.com"}};
  X509_NAME* name = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(name), 6);
  for (int i = 0; i < 6; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), subject[i].nid) << i;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8), length > 0 ? length : 0), subject[i].value) << i;
    OPENSSL_free(utf8);
  }

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(seconds, 0);
  std::tm notBefore {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &notBefore), 1);
  const std::time_t from = ::timegm(&notBefore);
  EXPECT_GE(from, started_);
  EXPECT_LE(from, finished_);

  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), kCertificateKeyBits);
  EXPECT_EQ(X509_verify(cert, key), 1) << "self-signed";
  X509_free(cert);
}

// The server loads its certificate as a chain file and its key from the same file;
// libssl is loaded here because the panel does not link it.
TEST_F(CertificateGeneratorTest, TlsServerContextLoadsTheFile) {
  void* ssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(ssl) << ::dlerror();
  auto method = reinterpret_cast<decltype(&TLS_server_method)>(::dlsym(ssl, "TLS_server_method"));
  auto ctxNew = reinterpret_cast<decltype(&SSL_CTX_new)>(::dlsym(ssl, "SSL_CTX_new"));
  auto ctxFree = reinterpret_cast<decltype(&SSL_CTX_free)>(::dlsym(ssl, "SSL_CTX_free"));
  auto useChain = reinterpret_cast<decltype(&SSL_CTX_use_certificate_chain_file)>(
      ::dlsym(ssl, "SSL_CTX_use_certificate_chain_file"));
  auto useKey =
      reinterpret_cast<decltype(&SSL_CTX_use_PrivateKey_file)>(::dlsym(ssl, "SSL_CTX_use_PrivateKey_file"));
  auto checkKey =
      reinterpret_cast<decltype(&SSL_CTX_check_private_key)>(::dlsym(ssl, "SSL_CTX_check_private_key"));
  ASSERT_TRUE(method && ctxNew && ctxFree && useChain && useKey && checkKey);
  SSL_CTX* context = ctxNew(method());
  ASSERT_TRUE(context);
  EXPECT_EQ(useChain(context, path_->c_str()), 1);
  EXPECT_EQ(useKey(context, path_->c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(checkKey(context), 1);
  ctxFree(context);
  ::dlclose(ssl);
}

TEST(CertificateFileNameTest, DatePartsHaveNoLeadingZeros) {
  const struct {
    int year, month, day;
    const char* name;
  } cases[] = {
      {2007, 1, 13, "ftps_sslcert_2007113.pem"},
      {2007, 11, 3, "ftps_sslcert_2007113.pem"},
      {2026, 12, 14, "ftps_sslcert_20261214.pem"},
      {2030, 2, 5, "ftps_sslcert_203025.pem"},
  };
  for (const auto& c : cases) EXPECT_EQ(certificateFileName(c.year, c.month, c.day), c.name);
  EXPECT_EQ(certificatePath("/opt/ornix/", 2007, 1, 13), "/opt/ornix/certs/ftps_sslcert_2007113.pem");
}

TEST(CertificateRefusalTest, RefusedValuesAndMissingFolderLeaveNoFile) {
  char pattern[] = "/tmp/ornix-cert-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const fs::path folder = pattern;
  fs::create_directory(folder / "certs");
  const fs::path kept = folder / "certs" / "kept.pem";
  std::ofstream(kept) << "old certificate\n";
  const std::string fresh = (folder / "certs" / "fresh.pem").string();
  const std::string missing = (folder / "no-certs" / "fresh.pem").string();
  const std::string longName(65, 'h');

  const struct {
    const char* name;
    const char *country, *state, *city, *company, *group, *server;
    std::string path;
    const char* reason;
  } cases[] = {
      {"three-letter country", "USA", "CA", "City", "Co", "Grp", "host", fresh,
       "The Country Name must be two letters, such as US."},
      {"country of a digit", "U1", "CA", "City", "Co", "Grp", "host", fresh,
       "The Country Name must be two letters, such as US."},
      {"empty country", "", "CA", "City", "Co", "Grp", "host", fresh, "The Country Name must not be empty."},
      {"empty server name", "US", "CA", "City", "Co", "Grp", "", fresh, "The Server Name must not be empty."},
      {"empty group", "US", "CA", "City", "Co", "", "host", fresh, "The Group Name must not be empty."},
      {"server name over 64", "US", "CA", "City", "Co", "Grp", longName.c_str(), fresh,
       "The Server Name must be at most 64 characters long."},
      {"text that is not UTF-8", "US", "CA", "\xff\xfe", "Co", "Grp", "host", fresh,
       "The City Name holds characters a certificate cannot take."},
      {"missing value", "US", nullptr, "City", "Co", "Grp", "host", fresh, "The State Name must not be empty."},
      {"refused value over an old file", "USA", "CA", "City", "Co", "Grp", "host", kept.string(),
       "The Country Name must be two letters, such as US."},
      {"missing certs folder", "US", "CA", "City", "Co", "Grp", "host", missing,
       "The file could not be written: No such file or directory."},
      {"empty path", "US", "CA", "City", "Co", "Grp", "host", "", "No file name was given."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(generateSelfSignedCertificate(c.country, c.state, c.city, c.company, c.group, c.server,
                                            kCertificateSerial, c.path.c_str(), &reason),
              1);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(namesIn(folder / "certs"), std::vector<std::string>{"kept.pem"});
    EXPECT_EQ(paneltest::readFile(kept), "old certificate\n");
    EXPECT_FALSE(fs::exists(folder / "no-certs"));
  }
  fs::remove_all(folder);
}

// ---- the dialog ------------------------------------------------------------------------

using paneltest::ScriptedModals;

std::unique_ptr<CertGeneratorDialog> openDialog() {
  return std::make_unique<CertGeneratorDialog>(nullptr, wxID_ANY, "Generate SSL certificate for server",
                                               wxDefaultPosition, wxSize(360, 360), wxCAPTION, "SSL_Cert_Gen");
}

void press(wxWindow* control, wxEventType type) {
  wxMouseEvent event(type);
  event.SetEventObject(control);
  event.SetId(control->GetId());
  control->ProcessWindowEvent(event);
}

void clickCreate(wxWindow* dialog) { paneltest::pressButton(dialog, kCreateCertificateButtonId); }

TEST(CertGeneratorDialogTest, FirstMousePressOfAnyKindEmptiesAFieldOnce) {
  auto dialog = openDialog();
  EXPECT_EQ(dialog->serverField->GetValue(), "ftp.example.com");
  EXPECT_EQ(dialog->countryField->GetValue(), "US");
  const wxEventType presses[] = {wxEVT_LEFT_DOWN,   wxEVT_MIDDLE_DOWN,   wxEVT_RIGHT_DOWN,
                                 wxEVT_LEFT_DCLICK, wxEVT_MIDDLE_DCLICK, wxEVT_RIGHT_DCLICK};
  for (wxEventType type : presses) {
    SCOPED_TRACE(type);
    PlaceholderTextCtrl field(dialog.get(), wxID_ANY, "sample", wxDefaultPosition, wxSize(220, -1), 0);
    // Typing without a press keeps the sample's flag: the first press still empties it.
    field.ChangeValue("typed");
    EXPECT_FALSE(field.cleared);
    press(&field, type);
    EXPECT_TRUE(field.cleared);
    EXPECT_EQ(field.GetValue(), "");
    field.ChangeValue("typed after");
    press(&field, type);
    press(&field, wxEVT_LEFT_DOWN);
    EXPECT_EQ(field.GetValue(), "typed after");
  }
}

TEST(CertGeneratorDialogTest, CreateCopiesTheFieldsCutToTheirWidth) {
  auto dialog = openDialog();
  // Untouched fields give their sample texts.
  clickCreate(dialog.get());
  EXPECT_STREQ(dialog->serverName, "ftp.example.com");
  EXPECT_STREQ(dialog->groupName, "My Group");
  EXPECT_STREQ(dialog->companyName, "My Company");
  EXPECT_STREQ(dialog->cityName, "Springfield");
  EXPECT_STREQ(dialog->stateName, "CA");
  EXPECT_STREQ(dialog->countryName, "US");

  wxString longCity;
  for (int i = 0; i < 200; ++i) longCity += wxString(L"\u00e9");  // two bytes each
  dialog->cityField->SetValue(longCity);
  dialog->countryField->SetValue("USA");  // not checked here
  clickCreate(dialog.get());
  std::string expected;
  for (int i = 0; i < 195; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(std::string(dialog->cityName), expected);
  EXPECT_STREQ(dialog->countryName, "USA");
}

class CertificateActionTest : public testing::Test {
 protected:
  void SetUp() override { certs_ = plat::programFolder() + "certs"; }
  void TearDown() override { std::filesystem::remove_all(certs_); }

  // Runs the action; the dialog is answered by each of fills in turn (its values
  // noted before the fill, then created) and a message box follows each; a
  // last showing of the dialog is cancelled when cancelAtEnd.
  int runAction(const std::vector<std::function<void(CertGeneratorDialog*)>>& fills, bool cancelAtEnd,
                std::string* written = nullptr) {
    std::vector<ScriptedModals::Answer> answers;
    for (const auto& fill : fills) {
      answers.push_back([this, fill](wxDialog* shown) {
        auto* dialog = dynamic_cast<CertGeneratorDialog*>(shown);
        EXPECT_TRUE(dialog);
        if (!dialog) return static_cast<int>(wxID_CANCEL);
        EXPECT_EQ(dialog->GetName(), "SSL_Cert_Gen");
        shownCountries_.push_back(dialog->countryField->GetValue().utf8_str().data());
        fill(dialog);
        clickCreate(dialog);
        return static_cast<int>(wxID_OK);
      });
      answers.push_back([this](wxDialog* shown) {
        auto* box = dynamic_cast<wxMessageDialog*>(shown);
        EXPECT_TRUE(box);
        if (box) {
          captions_.push_back(box->GetTitle().utf8_str().data());
          messages_.push_back(box->GetMessage().utf8_str().data());
        }
        return static_cast<int>(wxID_OK);
      });
    }
    if (cancelAtEnd) {
      answers.push_back([this](wxDialog* shown) {
        if (auto* dialog = dynamic_cast<CertGeneratorDialog*>(shown))
          shownCountries_.push_back(dialog->countryField->GetValue().utf8_str().data());
        return static_cast<int>(wxID_CANCEL);
      });
    }
    ScriptedModals modals(answers);
    const int result = runCertificateGenerator(nullptr, written);
    if (!modals.titles.empty()) {
      EXPECT_EQ(modals.titles[0], "Generate SSL certificate for server");
    }
    return result;
  }

  static std::string todaysPath() {
    const plat::LocalTime today = plat::getLocalTime();
    return certificatePath(plat::programFolder(), today.year, today.month, today.day);
  }

  std::string certs_;
  std::vector<std::string> captions_;
  std::vector<std::string> messages_;
  std::vector<std::string> shownCountries_;
};

TEST_F(CertificateActionTest, CreateMakesAMissingCertsFolderOwnerOnlyWritesTodaysFileAndSaysWhere) {
  ASSERT_FALSE(fs::exists(certs_));
  const std::string today = todaysPath();
  std::string written;
  EXPECT_EQ(runAction({[](CertGeneratorDialog*) {}}, false, &written), 0);
  if (todaysPath() != today) GTEST_SKIP() << "the day changed during the test";
  EXPECT_EQ(written, today);
  EXPECT_EQ(captions_, std::vector<std::string>{"SSL Certificate created"});
  EXPECT_EQ(messages_, std::vector<std::string>{"Successfully wrote SSL certificate to " + today});
  EXPECT_EQ(fs::status(certs_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(namesIn(certs_), std::vector<std::string>{fs::path(today).filename().string()});

  // A folder that is there keeps its mode.
  fs::permissions(certs_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(runAction({[](CertGeneratorDialog*) {}}, false), 0);
  EXPECT_EQ(fs::status(certs_).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(CertificateActionTest, AFailureNamesPathAndReasonAndTheDialogComesBackWithWhatWasTyped) {
  // A country of three letters; then the country mended but certs a file; then Cancel.
  auto usa = [](CertGeneratorDialog* d) { d->countryField->SetValue("USA"); };
  auto plainCerts = [this](CertGeneratorDialog* d) {
    d->countryField->SetValue("DE");
    paneltest::writeFile(certs_, "not a folder");
  };
  const std::string today = todaysPath();
  EXPECT_EQ(runAction({usa, plainCerts}, true), -1);
  if (todaysPath() != today) GTEST_SKIP() << "the day changed during the test";
  EXPECT_EQ(captions_, (std::vector<std::string>{"SSL Certificate error", "SSL Certificate error"}));
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0], "Could not write SSL certificate to " + today +
                              "\n\nThe Country Name must be two letters, such as US.");
  EXPECT_EQ(messages_[1], "Could not write SSL certificate to " + today +
                              "\n\nThe file could not be written: Not a directory.");
  EXPECT_EQ(shownCountries_, (std::vector<std::string>{"US", "USA", "DE"})) << "typed values stay";
  EXPECT_FALSE(fs::is_directory(certs_));
}

TEST_F(CertificateActionTest, CancelMakesNothingAndSaysNothing) {
  EXPECT_EQ(runAction({}, true), -1);
  EXPECT_TRUE(captions_.empty());
  EXPECT_FALSE(fs::exists(certs_));
}

}  // namespace
}  // namespace ornix

int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.relocate = true, .gui = true}); }
