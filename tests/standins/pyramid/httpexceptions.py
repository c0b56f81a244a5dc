class HTTPFound(Exception):
    code = 302

    def __init__(self, location=""):
        Exception.__init__(self, location)
        self.location = location
        self.headerlist = [("Content-Type", "text/html; charset=UTF-8"), ("Location", location)]
