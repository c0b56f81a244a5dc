class XMLSyntaxError(SyntaxError):
    pass
