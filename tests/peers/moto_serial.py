# moto's S3 server answering one request at a time. moto checks a conditional
# PUT (If-None-Match: *) and stores the object without a lock, so under its
# threaded server two simultaneous creates of one name can both win; served in
# turn, the check and the store are one step, as on a real S3 service.
import sys

from werkzeug.serving import run_simple
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app


def main() -> None:
    host, port = sys.argv[1], int(sys.argv[2])
    app = DomainDispatcherApplication(create_backend_app)
    run_simple(host, port, app, threaded=False, processes=1)


if __name__ == "__main__":
    main()
