"""python3 -m demo: the demo host and its IdP on two loopback ports until
Ctrl-C."""
import argparse
import signal
import sys
import threading
import types

import waitress
import webob

from demo import host, idp, settings, state


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="python3 -m demo", description=__doc__)
    parser.add_argument("--port", type=int, default=host.DEFAULT_PORT, help="the host's port (0: any free one)")
    parser.add_argument("--idp-port", type=int, default=host.DEFAULT_IDP_PORT,
                        help="the IdP's port (0: any free one)")
    parser.add_argument("--state", default=host.DEFAULT_STATE,
                        help="folder for the IdP's keys and the cookie secrets")
    return parser.parse_args(argv)


class PortRouter:
    """One waitress server listens on both ports; each request goes to the
    application of the port it came in on."""

    def __init__(self):
        self.apps = {}

    def __call__(self, environ, start_response):
        app = self.apps.get(environ["SERVER_PORT"])
        if app is None:
            return webob.Response(status=503, text="Starting", content_type="text/plain")(environ, start_response)
        return app(environ, start_response)


def sp_metadata(host_app, host_url, idp_id):
    """The SP metadata the host serves for `idp_id`, as the IdP's operator
    fetches it from /login/saml/<idp id>/metadata."""
    response = webob.Request.blank("/login/saml/{}/metadata".format(idp_id), base_url=host_url).get_response(host_app)
    if response.status_int != 200:
        sys.exit("quarvel demo: the host serves no SP metadata for {}: {}".format(idp_id, response.text))
    return response.body.decode()


def serve(arguments):
    local = state.load(arguments.state)
    router = PortRouter()
    try:
        server = waitress.create_server(router, listen="{0}:{1} {0}:{2}".format(host.LOOPBACK, arguments.port,
                                                                                 arguments.idp_port))
    except OSError as error:
        sys.exit("quarvel demo: cannot listen on ports {} and {}: {} (--port and --idp-port choose others)".format(
            arguments.port, arguments.idp_port, error.strerror or error))
    (_, host_port), (_, idp_port) = server.effective_listen
    host_url, idp_url = host.demo_urls(host_port, idp_port)

    host.set_up_logging()
    # The IdP serves its metadata first: the host's start-up fetches it.
    idp_urls = (idp_url + "/metadata", idp_url + "/sso", local.idp_keys)
    router.apps[str(idp_port)] = idp.DemoIdentityProvider(idp.saml_server(*idp_urls, [], slo_url=idp_url + "/slo"),
                                                          settings.IDP_DIRECTORY)
    serving = threading.Thread(target=server.run, name="waitress", daemon=True)
    serving.start()
    auth_settings = host.auth_settings(host_url, idp_url, local.idp_keys, arguments.state)
    users = {user_id: types.SimpleNamespace(**record) for user_id, record in settings.HOST_USERS.items()}
    host_app = host.make_app(auth_settings, users, local.secrets)
    saml_server = idp.saml_server(*idp_urls, [sp_metadata(host_app, host_url, "demo")], slo_url=idp_url + "/slo")
    router.apps[str(host_port)] = host_app
    router.apps[str(idp_port)] = idp.DemoIdentityProvider(saml_server, settings.IDP_DIRECTORY)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("quarvel demo: open {}/  (its IdP: {}/sso). Ctrl-C stops it.".format(host_url, idp_url), flush=True)
    try:
        serving.join()
    except (SystemExit, KeyboardInterrupt):
        pass  # SIGTERM or Ctrl-C ends the demo, as they end waitress's own run()


def main(argv=None):
    arguments = parse_arguments(argv)
    try:
        serve(arguments)
    except KeyboardInterrupt:
        pass  # Ctrl-C while starting
    print("quarvel demo: stopped.", flush=True)


if __name__ == "__main__":
    main()
