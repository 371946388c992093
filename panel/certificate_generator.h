// Self-signed TLS certificates for the server's FTPS and HTTPS listeners: an RSA
// key and its certificate written as PEM into one file below the program folder.
#pragma once

#include <sys/types.h>

#include <wx/textctrl.h>

#include <string>

#include "panel/panel_dialog.h"

namespace ornix {

// RSA key size and validity. Debian's OpenSSL refuses keys below 2048 bits at
// its default security level, so the server could not load a smaller one.
constexpr int kCertificateKeyBits = 2048;
constexpr long kCertificateValidSeconds = 31536000;   // 365 days
constexpr long kCertificateSerial = 105;
constexpr const char* kCertificateFolder = "certs/";  // below the program folder
constexpr mode_t kCertificateFolderMode = 0700;       // made owner-only when missing: it holds private keys
constexpr mode_t kCertificateFileMode = 0600;         // the file holds an unencrypted private key
// The library's limits on the subject values, in characters.
constexpr size_t kCountryNameLength = 2;
constexpr size_t kNameValueMax = 64;       // server, group and company names
constexpr size_t kPlaceValueMax = 128;     // city and state names

// "ftps_sslcert_" followed by year, month and day without leading zeros, and ".pem"
// (so 13 January and 3 November 2007 share "ftps_sslcert_2007113.pem").
std::string certificateFileName(int year, int month, int day);
// programFolder (with its trailing "/") + kCertificateFolder + certificateFileName.
std::string certificatePath(const std::string& programFolder, int year, int month, int day);

// Generates an RSA key and a self-signed X.509 version 3 certificate for it (the
// given serial, subject = issuer = C, ST, L, O, OU, CN from the UTF-8 values, valid
// from now for kCertificateValidSeconds, SHA-256 signature) and writes the
// unencrypted RSA private key and then the certificate, both PEM, to path, owner-only.
// The file is written beside path and moved into place, replacing an older one.
// Returns 0 when the file was written, 1 otherwise (a value the certificate library
// refuses, such as a country name that is not two letters or any empty value, a
// missing folder, or a failed write); on failure nothing is left at path that was
// not there before, and *reason (when given) tells why in a sentence: the field at
// fault and its rule, or the system's reason the file could not be written.
int generateSelfSignedCertificate(const char* country, const char* state, const char* city, const char* company,
                                  const char* group, const char* serverName, long serial, const char* path,
                                  std::string* reason = nullptr);

// The first subject value the certificate would refuse, as a sentence naming the
// field as the dialog labels it ("The Country Name must be two letters, such as
// US."); empty when every value is acceptable.
std::string certificateValueProblem(const char* country, const char* state, const char* city, const char* company,
                                    const char* group, const char* serverName);

// Generates an RSA key of bits and writes it alone, as a traditional PEM "RSA
// PRIVATE KEY" (what the server reads as an SSH host key), to path, owner-only,
// moved into place as above. Returns 0 when written, 1 otherwise.
int generateRsaKeyFile(int bits, const char* path);

// ---- the dialog ---------------------------------------------------------------------

constexpr int kCreateCertificateButtonId = 10017;
constexpr int kCertificateValueSize = 391;  // 390 bytes of UTF-8 and the terminator

// A text field that starts with a sample text, removed by the first mouse press in it.
class PlaceholderTextCtrl : public wxTextCtrl {
 public:
  PlaceholderTextCtrl(wxWindow* parent, wxWindowID id, const wxString& sample, const wxPoint& pos,
                      const wxSize& size, long style);

  // Any mouse press: empties the field the first time (typed text included), then
  // lets the press through so it still places the caret and focuses the field.
  void onPlaceholderClick(wxMouseEvent& event);

  bool cleared = false;

 private:
  wxDECLARE_EVENT_TABLE();
};

// Collects the six subject values. "Create SSL certificate" copies the fields into
// the values (cut to 390 bytes on a character boundary, not checked) and ends with
// wxID_OK; Cancel ends with wxID_CANCEL.
class CertGeneratorDialog : public PanelDialog {
 public:
  CertGeneratorDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                      const wxSize& size, long style, const wxString& name);

  void onGenerateCertificate(wxCommandEvent& event);

  char serverName[kCertificateValueSize] = {};
  char groupName[kCertificateValueSize] = {};
  char companyName[kCertificateValueSize] = {};
  char cityName[kCertificateValueSize] = {};
  char stateName[kCertificateValueSize] = {};
  char countryName[kCertificateValueSize] = {};
  PlaceholderTextCtrl* serverField = nullptr;
  PlaceholderTextCtrl* groupField = nullptr;
  PlaceholderTextCtrl* companyField = nullptr;
  PlaceholderTextCtrl* cityField = nullptr;
  PlaceholderTextCtrl* stateField = nullptr;
  PlaceholderTextCtrl* countryField = nullptr;

 private:
  void buildLayout();

  wxDECLARE_EVENT_TABLE();
};

// The setup wizard's "Create certificate..." action: runs the dialog modally over
// wizard; after "Create SSL certificate" makes the certs folder when it is missing,
// generates today's certificate file in it (serial kCertificateSerial) and tells
// the outcome in a message box. A failure names the path and the reason, then the
// dialog comes back with what was typed. Returns 0 when a file was written (its
// path in *written, when given), -1 when the dialog ended with Cancel (no message).
int runCertificateGenerator(wxWindow* wizard, std::string* written = nullptr);

}  // namespace ornix
