import base64
import calendar
import time


class OneLogin_Saml2_Utils:
    @staticmethod
    def b64decode(data):
        return base64.b64decode(data)

    @staticmethod
    def decrypt_element(encrypted_data, key, debug=False, inplace=False):
        raise NotImplementedError("stand-in")

    @staticmethod
    def get_self_url(request_data):
        raise NotImplementedError("stand-in: the contract tests replace it with a fake")

    @staticmethod
    def now():
        return calendar.timegm(time.gmtime())

    @staticmethod
    def parse_SAML_to_time(timestr):
        return calendar.timegm(time.strptime(timestr, "%Y-%m-%dT%H:%M:%SZ"))
