"""Who exists where in the demo. The host knows alice and bob; the IdP also
knows carol, who has no account on the host, so her sign-in shows the
"user not found" failure."""

# The host's user table (a real server keeps it in its configuration store).
HOST_USERS = {
    "alice": {"email": "alice@example.org", "name": "Alice Liddell"},
    "bob": {"email": "Bob@Example.org ", "name": "Bob Marley"},
}

# The demo IdP's directory, its passwords shown on its login page.
IDP_DIRECTORY = {
    "alice": {"password": "alice-demo", "email": "alice@example.org"},
    "bob": {"password": "bob-demo", "email": "bob@example.org"},
    "carol": {"password": "carol-demo", "email": "carol@example.org"},
}
