"""The studio's error record, raised from widget code to fail a task with a code of its own."""


class WendralException(Exception):
    """A failure with the studio's error code and head ("WENDRAL-1111", "Value Error").

    A widget that raises it fails its task with exactly these texts; any other exception fails it
    as "WENDRAL-1102" "Widget Execution Error". The traceback shown with the failure is the
    Python traceback unless one is given.
    """

    def __init__(self, error_code, error_head, msg, traceback=None, link=""):
        super().__init__(msg)
        self.error_code = error_code
        self.error_head = error_head
        self.msg = msg
        self.traceback = traceback
        self.link = link

    def __str__(self):
        return self.msg
