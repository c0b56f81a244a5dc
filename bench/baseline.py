"""The same add-on written in plain Python, as the yardstick of the
benchmarks: the user-mapping scan and the log filter, which need nothing but
the standard library."""
import logging

logger = logging.getLogger("quarvel")


class CustomFieldsFillerFilter(logging.Filter):
    def filter(self, record):
        try:
            record.user_id
        except Exception:
            record.user_id = ""
        return True


class UserMapping:
    """The user-mapping steps of SamlIDPConfig."""

    saml_auth_attribute = None
    user_config_attribute = None

    def get_user_id(self):
        attributes = self.saml_auth.get_attributes()
        attributes["NameID"] = self.saml_auth.get_nameid()
        return self._get_mapped_user_id(attributes)

    def _get_mapped_user_id(self, attributes):
        """Returns user_id whose saml attribute matches mapped value"""
        logger.debug("%s", attributes)
        try:
            saml_auth_attr_value = attributes[self.saml_auth_attribute]
        except KeyError:
            raise ValueError("Missing expected attribute {} in SAML response.".format(self.saml_auth_attribute))
        if isinstance(saml_auth_attr_value, list):
            if not saml_auth_attr_value:
                raise ValueError("Empty expected attribute {} value in SAML response.".format(
                    self.saml_auth_attribute))
            saml_auth_attr_value = saml_auth_attr_value[0]
        matched_users = []
        for user_id, user_config in self.users.items():
            try:
                user_auth_attr_value = getattr(user_config, self.user_config_attribute)
            except AttributeError:
                raise ValueError("Missing expected attribute {} in user config".format(self.user_config_attribute))
            if user_auth_attr_value.strip().lower() == saml_auth_attr_value:
                matched_users.append(user_id)
        if not matched_users:
            raise ValueError("User not found for the SAML response.")
        if len(matched_users) > 1:
            raise ValueError("More than one user found for the SAML response.")
        return matched_users[0]
