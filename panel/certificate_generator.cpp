/*
 * Builds a self-signed RSA certificate, writes its key and certificate into one PEM file, and
 * shows the dialog that collects the subject values. runCertificateGenerator shows
 * CertGeneratorDialog, whose create button copies the six fields into the dialog's char buffers.
 * The values are then checked by certificateValueProblem and the certs folder is made. Next,
 * generateSelfSignedCertificate runs buildSubject, generateKey, buildCertificate and writePemFile
 * in that order, stopping at the first failure with a sentence in reason. OpenSSL objects are held
 * in Owned pointers, so every early return frees them. writePemFile also serves
 * generateRsaKeyFile, which writes a key with no certificate.
 */
#include "panel/certificate_generator.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/font.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "panel/control_text.h"
#include "panel/dialog_controls.h"
#include "panel/layout_fit.h"
#include "platform/file.h"
#include "platform/system.h"

namespace ornix {

namespace {

// Deleter with one overload per OpenSSL type, so the single Owned template calls the matching free
// function for whatever pointer type it holds.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// A server name as long as most: every field of the dialog shows one whole.
constexpr const char* kTypicalServerName = "fileserver.example.com";

// The subject in the order the certificate lists it; nullptr when the library
// refuses a value (its length limits, an empty value, text that is not UTF-8).
Owned<X509_NAME> buildSubject(const char* country, const char* state, const char* city, const char* company,
                              const char* group, const char* serverName) {
  const struct {
    const char* attribute;
    const char* value;
  } rows[] = {
      {"countryName", country},       {"stateOrProvinceName", state},     {"localityName", city},
      {"organizationName", company},  {"organizationalUnitName", group},  {"commonName", serverName},
  };
  Owned<X509_NAME> name(X509_NAME_new());
  if (!name) return nullptr;
  // Each row appends its entry at the end (loc -1), so the subject reads C, ST, L, O, OU, CN. A
  // null value, an unknown attribute name or a refused value drops the whole name, which Owned
  // frees.
  for (const auto& row : rows) {
    int nid = OBJ_txt2nid(row.attribute);
    if (!row.value || nid == NID_undef ||
        X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(row.value),
                                   -1, -1, 0) != 1)
      return nullptr;
  }
  return name;
}

Owned<EVP_PKEY> generateKey(int bits) {
  Owned<EVP_PKEY> key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return nullptr;
  // The fresh key is run through EVP_PKEY_check before use; a key that fails the check is freed
  // and nullptr returned.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) return nullptr;
  return key;
}

// Issuer and subject are the same name and the certificate is signed with its own key, which makes
// it self-signed. notBefore is now and notAfter is now plus kCertificateValidSeconds, so 31536000
// seconds puts expiry 365 days after creation. The && chain stops at the first failing call.
Owned<X509> buildCertificate(EVP_PKEY* key, X509_NAME* subject, long serial) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 is an X.509 version 3 certificate; it carries no extensions.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_subject_name(cert.get(), subject) == 1 &&
            X509_set_pubkey(cert.get(), key) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertificateValidSeconds) &&
            X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

// Writes key and, when given, certificate to a new owner-only file beside path,
// then moves it over path, so a failed write never leaves a half-written file behind.
// 0 when written, else the errno of the step that failed.
int writePemFile(const std::string& path, EVP_PKEY* key, X509* cert) {
  // mkstemp replaces the six X's in place, so temp becomes the real name in the same folder as
  // path, for example key.pem.k3Zq9a.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // created 0600
  if (fd < 0) return errno;
  // From here the FILE owns the descriptor: fclose below closes fd too, so fd is closed by hand
  // only when fdopen fails.
  FILE* out = ::fdopen(fd, "w");
  if (!out) {
    // errno is saved first because close and unlink may overwrite it.
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  }
  // The traditional form names the key "RSA PRIVATE KEY", as the file's readers expect.
  BIO* bio = BIO_new_fp(out, BIO_NOCLOSE);
  // Cleared so that a step failing without setting errno, such as an OpenSSL write, is reported as
  // EIO below and not with a leftover value.
  errno = 0;
  // fchmod applies kCertificateFileMode to the open file. The key comes first, then the
  // certificate when given. Data is then pushed through the BIO, the FILE buffer and fsync, so it
  // is on disk before the move.
  bool ok = bio && ::fchmod(fd, kCertificateFileMode) == 0 &&
            PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            (!cert || PEM_write_bio_X509(bio, cert) == 1) && BIO_flush(bio) == 1 && std::fflush(out) == 0 &&
            ::fsync(fd) == 0;
  int error = ok ? 0 : (errno ? errno : EIO);
  // The BIO was made with BIO_NOCLOSE, so freeing it leaves the FILE open; it has to go before
  // fclose because it refers to that FILE.
  BIO_free(bio);
  // A failing fclose can lose buffered data, so it turns success into failure; when a step had
  // already failed, that earlier errno is kept as the cause.
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // Only a fully written and synced file is moved over path, replacing one already there.
  if (ok && !plat::moveFile(temp, path, true)) {
    ok = false;
    error = errno ? errno : EIO;
  }
  // Any failure removes the temporary file, so path is left as it was and no stray file remains.
  if (!ok) ::unlink(temp.c_str());
  return ok ? 0 : error;
}

// Counts UTF-8 characters by counting every byte that is not a continuation byte (10xxxxxx):
// "Zürich" is 7 bytes but 6 characters.
size_t characterCount(const char* text) {
  size_t count = 0;
  for (const char* c = text; *c; ++c)
    if ((static_cast<unsigned char>(*c) & 0xC0) != 0x80) ++count;
  return count;
}

// Only A to Z and a to z, whatever the locale.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string certificateFileName(int year, int month, int day) {
  char name[64];
  // 64 bytes hold the 13-byte prefix, three ints of at most 11 characters each, and ".pem", which
  // is 50 bytes at most.
  std::snprintf(name, sizeof name, "ftps_sslcert_%d%d%d.pem", year, month, day);
  return name;
}

std::string certificatePath(const std::string& programFolder, int year, int month, int day) {
  // programFolder must already end with a separator, since nothing is inserted between it and
  // kCertificateFolder.
  return programFolder + kCertificateFolder + certificateFileName(year, month, day);
}

std::string certificateValueProblem(const char* country, const char* state, const char* city, const char* company,
                                    const char* group, const char* serverName) {
  // In the dialog's order, so the first field named is the topmost one at fault.
  const struct {
    const char* label;
    const char* attribute;
    const char* value;
    size_t max;
  } rows[] = {
      {"Server Name", "commonName", serverName, kNameValueMax},
      {"Group Name", "organizationalUnitName", group, kNameValueMax},
      {"Company Name", "organizationName", company, kNameValueMax},
      {"City Name", "localityName", city, kPlaceValueMax},
      {"State Name", "stateOrProvinceName", state, kPlaceValueMax},
      {"Country Name", "countryName", country, kCountryNameLength},
  };
  char sentence[160];
  for (const auto& row : rows) {
    if (!row.value || !row.value[0]) {
      std::snprintf(sentence, sizeof sentence, "The %s must not be empty.", row.label);
      return sentence;
    }
    // Only the country row has max equal to kCountryNameLength, so that value selects the
    // two-letter rule. strlen counts bytes, so "USA", "U1" and a two-byte accented letter are all
    // refused.
    if (row.max == kCountryNameLength) {
      if (std::strlen(row.value) != kCountryNameLength || !isAsciiLetter(row.value[0]) ||
          !isAsciiLetter(row.value[1])) {
        std::snprintf(sentence, sizeof sentence, "The %s must be two letters, such as US.", row.label);
        return sentence;
      }
    } else if (characterCount(row.value) > row.max) {
      // The other rows count characters, not bytes: 64 two-byte characters, 128 bytes in all,
      // still pass kNameValueMax.
      std::snprintf(sentence, sizeof sentence, "The %s must be at most %zu characters long.", row.label, row.max);
      return sentence;
    }
    // Each value is tried alone in a scratch name with the same call buildSubject makes, so a
    // value the library refuses is reported here with its field's label.
    Owned<X509_NAME> alone(X509_NAME_new());
    if (!alone || X509_NAME_add_entry_by_NID(alone.get(), OBJ_txt2nid(row.attribute), MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(row.value), -1, -1, 0) != 1) {
      std::snprintf(sentence, sizeof sentence, "The %s holds characters a certificate cannot take.", row.label);
      return sentence;
    }
  }
  // Empty means every row passed; callers test the result with empty().
  return std::string();
}

int generateSelfSignedCertificate(const char* country, const char* state, const char* city, const char* company,
                                  const char* group, const char* serverName, long serial, const char* path,
                                  std::string* reason) {
  // When reason is null, why binds to this local, so the assignments below need no null checks.
  std::string ignored;
  std::string& why = reason ? *reason : ignored;
  why.clear();
  if (!path || !*path) {
    why = "No file name was given.";
    return 1;
  }
  // The values are checked first: refused values cost no key generation.
  why = certificateValueProblem(country, state, city, company, group, serverName);
  if (!why.empty()) return 1;
  Owned<X509_NAME> subject = buildSubject(country, state, city, company, group, serverName);
  if (!subject) {
    why = "The certificate's subject could not be made.";
    return 1;
  }
  Owned<EVP_PKEY> key = generateKey(kCertificateKeyBits);
  if (!key) {
    why = "The key could not be generated.";
    return 1;
  }
  Owned<X509> cert = buildCertificate(key.get(), subject.get(), serial);
  if (!cert) {
    why = "The certificate could not be signed.";
    return 1;
  }
  // The path goes through plat::toNativePath, and a nonzero errno from writePemFile becomes its
  // system text via strerror.
  if (const int error = writePemFile(plat::toNativePath(path), key.get(), cert.get())) {
    why = std::string("The file could not be written: ") + std::strerror(error) + ".";
    return 1;
  }
  return 0;
}

int generateRsaKeyFile(int bits, const char* path) {
  // No reason is reported here: an empty path, a failed key and a failed write all give 1.
  if (!path || !*path) return 1;
  Owned<EVP_PKEY> key = generateKey(bits);
  if (!key) return 1;
  // A null certificate makes writePemFile write the key alone.
  return writePemFile(plat::toNativePath(path), key.get(), nullptr) == 0 ? 0 : 1;
}

// ---- the dialog ---------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(PlaceholderTextCtrl, wxTextCtrl)
  EVT_LEFT_DOWN(PlaceholderTextCtrl::onPlaceholderClick)
  EVT_MIDDLE_DOWN(PlaceholderTextCtrl::onPlaceholderClick)
  EVT_RIGHT_DOWN(PlaceholderTextCtrl::onPlaceholderClick)
  EVT_LEFT_DCLICK(PlaceholderTextCtrl::onPlaceholderClick)
  EVT_MIDDLE_DCLICK(PlaceholderTextCtrl::onPlaceholderClick)
  EVT_RIGHT_DCLICK(PlaceholderTextCtrl::onPlaceholderClick)
wxEND_EVENT_TABLE()

PlaceholderTextCtrl::PlaceholderTextCtrl(wxWindow* parent, wxWindowID id, const wxString& sample,
                                         const wxPoint& pos, const wxSize& size, long style)
    : wxTextCtrl(parent, id, sample, pos, size, style) {}

// cleared makes the emptying happen once. Every press still goes on through event.Skip, so the
// control places the caret and takes focus.
void PlaceholderTextCtrl::onPlaceholderClick(wxMouseEvent& event) {
  if (!cleared) {
    cleared = true;
    Clear();
  }
  event.Skip();
}

wxBEGIN_EVENT_TABLE(CertGeneratorDialog, PanelDialog)
  EVT_BUTTON(kCreateCertificateButtonId, CertGeneratorDialog::onGenerateCertificate)
  EVT_BUTTON(wxID_CANCEL, PanelDialog::onCancel)
wxEND_EVENT_TABLE()

CertGeneratorDialog::CertGeneratorDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxPoint& pos, const wxSize& size, long style, const wxString& name)
    : PanelDialog(parent, id, title, pos, size, style, name) {
  buildLayout();
}

void CertGeneratorDialog::buildLayout() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* box = addCaptionedBox(this, "Self signed SSL certificate generator");
  auto* boxSizer = new wxStaticBoxSizer(box, wxVERTICAL);
  top->Add(boxSizer, 0, wxEXPAND | wxALL, kWindowMargin);

  // Wrapped to the box's width, which the fields may make wider than the dialog was made.
  auto* intro = new WrappingText(box,
                                 "A self signed SSL certificate can be generated by filling in the certificate "
                                 "parameters and clicking on the \"Create SSL Certificate\" button. The generated "
                                 "certificate will be valid for one year from the date of creation.",
                                 GetClientSize().GetWidth() - 2 * kWindowMargin - 15);
  boxSizer->Add(intro, 0, wxEXPAND | wxALL, 5);

  // Six rows of label and field, with 8 pixels between rows and 25 between columns; column 1, the
  // fields, takes any extra width.
  auto* grid = new wxFlexGridSizer(6, 2, 8, 25);
  grid->AddGrowableCol(1);
  const struct {
    const char* label;
    const char* sample;
    PlaceholderTextCtrl** field;
  } rows[] = {
      {"Server Name", "ftp.example.com", &serverField}, {"Group Name", "My Group", &groupField},
      {"Company Name", "My Company", &companyField},    {"City Name", "Springfield", &cityField},
      {"State Name", "CA", &stateField},                {"Country Name", "US", &countryField},
  };
  // Each row stores its new control through the field pointer, so serverField and the others are
  // set only once buildLayout has run from the constructor.
  for (const auto& row : rows) {
    auto* label = new wxStaticText(box, wxID_STATIC, row.label);
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL, 0);
    *row.field = new PlaceholderTextCtrl(box, wxID_ANY, row.sample, wxDefaultPosition, wxSize(220, -1), 0);
    keepWholeControl(*row.field, kTypicalServerName);
    grid->Add(*row.field, 1, wxEXPAND, 0);
  }
  boxSizer->Add(grid, 0, wxEXPAND | wxALL, 5);
  boxSizer->Add(15, 15);

  auto* create = fixedWidthButton(this, kCreateCertificateButtonId, "Create SSL certificate", 140);
  addDialogButtons(this, top, {create, new wxButton(this, wxID_CANCEL, wxEmptyString)});

  SetSizer(top);
  growToFitSizer(this);
}

void CertGeneratorDialog::onGenerateCertificate(wxCommandEvent&) {
  // Copies each field's current text. A field never clicked still holds its sample text, and that
  // sample is taken as the value.
  controlToField(serverField->GetValue(), serverName);
  controlToField(groupField->GetValue(), groupName);
  controlToField(companyField->GetValue(), companyName);
  controlToField(cityField->GetValue(), cityName);
  controlToField(stateField->GetValue(), stateName);
  controlToField(countryField->GetValue(), countryName);
  // EndModal is called only when the dialog is shown modally; otherwise the values are copied and
  // the dialog stays open.
  if (IsModal()) EndModal(wxID_OK);
}

namespace {

// Makes the certs folder owner-only when it is missing; "" when it is there, else why not.
std::string makeCertificateFolder(const std::string& folder) {
  // EEXIST counts as success, so an existing folder keeps its own mode; kCertificateFolderMode
  // applies only to a folder made here.
  if (::mkdir(folder.c_str(), kCertificateFolderMode) == 0 || errno == EEXIST) return std::string();
  return "The folder " + folder + " could not be made: " + std::strerror(errno) + ".";
}

}  // namespace

int runCertificateGenerator(wxWindow* wizard, std::string* written) {
  CertGeneratorDialog dialog(wizard, wxID_ANY, "Generate SSL certificate for server", wxDefaultPosition,
                             wxSize(360, 360), wxCAPTION, "SSL_Cert_Gen");
  // After a failure the dialog comes back with the values as they were typed.
  for (;;) {
    // Any end other than wxID_OK returns -1 at once. The same dialog object is reshown on each
    // pass, so its buffers and fields keep what was typed.
    if (dialog.ShowModal() != wxID_OK) return -1;
    // The date is read on every attempt, so the file name follows the day of that attempt.
    const plat::LocalTime today = plat::getLocalTime();
    const std::string folder = plat::programFolder() + kCertificateFolder;
    const std::string path = folder + certificateFileName(today.year, today.month, today.day);
    // The values are checked here as well, before the folder is made, so refused values create no
    // folder.
    std::string reason = certificateValueProblem(dialog.countryName, dialog.stateName, dialog.cityName,
                                                 dialog.companyName, dialog.groupName, dialog.serverName);
    // folder ends with the slash from kCertificateFolder; dropping it gives mkdir the bare name,
    // so /srv/app/certs/ becomes /srv/app/certs.
    if (reason.empty()) reason = makeCertificateFolder(folder.substr(0, folder.size() - 1));
    if (reason.empty() &&
        generateSelfSignedCertificate(dialog.countryName, dialog.stateName, dialog.cityName, dialog.companyName,
                                      dialog.groupName, dialog.serverName, kCertificateSerial, path.c_str(),
                                      &reason) == 0) {
      wxMessageDialog(wizard,
                      wxString::Format("Successfully wrote SSL certificate to %s", fieldToControl(path.c_str())),
                      "SSL Certificate created", wxOK | wxICON_INFORMATION)
          .ShowModal();
      if (written) *written = path;
      return 0;
    }
    // A failure in the checks, the folder or the generation is shown with its reason, then the
    // loop shows the dialog again.
    wxMessageDialog(wizard,
                    wxString::Format("Could not write SSL certificate to %s\n\n%s", fieldToControl(path.c_str()),
                                     fieldToControl(reason.c_str())),
                    "SSL Certificate error", wxOK | wxICON_ERROR)
        .ShowModal();
  }
}

}  // namespace ornix
