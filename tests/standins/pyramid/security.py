def remember(request, userid, **kw):
    return []
