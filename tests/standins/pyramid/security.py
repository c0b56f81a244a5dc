def remember(request, userid, **kw):
    return []


def forget(request, **kw):
    return []
