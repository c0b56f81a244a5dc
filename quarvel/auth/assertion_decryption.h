// An encrypted assertion decrypted once per login. The response guard
// unwraps its session key with the SP's key and decrypts its plaintext to
// bytes, which the markup scan reads before any parser does; the toolkit's
// decrypt_element, which this module wraps, is then handed that session key
// for the same EncryptedData, so that libxmlsec parses exactly the plaintext
// the scan read, with neither a second RSA operation nor the KeysManager the
// toolkit makes each time (some 25 ms: it loads the system's certificate
// store).
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

struct DecryptedAssertion {
    py::object plaintext;    // bytes
    py::object key_data;     // xmlsec.KeyData.AES or DES
    py::object session_key;  // bytes
};

// The plaintext of `encrypted_data`, an EncryptedData without Type (so that
// libxmlsec returns bytes and parses nothing) of a copy of the posted
// document, whose session key an EncryptedKey of `key_info` holds for the SP
// key `pem`. Raises the error libxmlsec or python-xmlsec raised, or
// ValueError(`undecryptable` + why).
DecryptedAssertion decrypt_assertion(const ModuleGlobals &globals, py::handle encrypted_data, py::handle key_info,
                                     py::handle pem, const char *undecryptable);

// What decides the plaintext an EncryptedData gives under a session key, read
// where libxmlsec reads it: its Type, its EncryptionMethod's Algorithm and
// its CipherValue's text. The toolkit's copy of the EncryptedData the guard
// decrypted is told by it from any other without serializing either.
py::object encrypted_data_identity(py::handle encrypted_data);

// What to hand the toolkit's decryption of the EncryptedData of `identity`
// (encrypted_data_identity's) with the SP key `pem`: `decrypted`'s session key.
py::object hand_over(py::handle pem, py::handle identity, const DecryptedAssertion &decrypted);

// Keeps `handed` (hand_over's) in this thread for the toolkit's next
// decryption, within a HandedAssertionScope; forget_handed_assertion drops it.
void hand_to_toolkit(const ModuleGlobals &globals, py::handle handed);
void forget_handed_assertion(const ModuleGlobals &globals);

// While it lives, a login's processing: nothing handed before it or left
// after it (a refusal between the guard and the toolkit, say) reaches
// another decryption in this thread.
class HandedAssertionScope {
  public:
    explicit HandedAssertionScope(const ModuleGlobals &globals);
    ~HandedAssertionScope();
    HandedAssertionScope(const HandedAssertionScope &) = delete;
    HandedAssertionScope &operator=(const HandedAssertionScope &) = delete;

  private:
    const ModuleGlobals &globals_;
};

// Replaces the toolkit's OneLogin_Saml2_Utils.decrypt_element with one that,
// once a session key is handed to it, decrypts with that key the
// EncryptedData it was handed for and refuses any other (with
// OneLogin_Saml2_ValidationError), and with nothing handed calls the
// toolkit's own.
void define_decryption_hand_off(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
