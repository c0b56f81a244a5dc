"""A whole SAML login on one machine: a Pyramid host serving the quarvel
modules, and a small identity provider of its own, both on loopback."""
