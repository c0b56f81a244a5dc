class Response:
    def __init__(self, body=None, status=None, headerlist=None):
        self.body = body
        self.status_int = status
        self.headerlist = list(headerlist or [])
