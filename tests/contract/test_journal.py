import io
import logging
import threading
import unittest

from tests.contract.support import HostileError, journal

Filter = journal.CustomFieldsFillerFilter


class FilterTest(unittest.TestCase):
    def test_is_a_logging_filter(self):
        self.assertTrue(issubclass(Filter, logging.Filter))
        self.assertIsInstance(Filter(), logging.Filter)
        self.assertEqual(Filter().name, "")

    def test_fills_only_a_missing_user_id(self):
        for name, fields, expected in [("missing", {}, ""), ("None", {"user_id": None}, None),
                                       ("empty", {"user_id": ""}, ""), ("set", {"user_id": 42}, 42)]:
            with self.subTest(name):
                record = logging.makeLogRecord(dict(fields, msg="m"))
                self.assertIs(Filter().filter(record), True)
                self.assertEqual(record.user_id, expected)

    def test_called_through_the_class_and_overridden_by_a_subclass(self):
        record = logging.makeLogRecord({"msg": "m"})
        self.assertIs(Filter.filter(Filter(), record), True)
        self.assertEqual(record.user_id, "")

        class Tagging(Filter):
            def filter(self, record):
                record.tag = "seen"
                return super().filter(record)
        handler = logging.NullHandler()
        handler.addFilter(Tagging())
        record = logging.makeLogRecord({"msg": "m"})
        self.assertTrue(handler.filter(record))
        self.assertEqual((record.tag, record.user_id), ("seen", ""))
        with self.assertRaises(TypeError):
            Filter().filter()
        with self.assertRaises(TypeError):  # an empty shared form would have nothing to call
            type(vars(Filter)["filter"])()

    def test_a_read_failure_counts_as_absent_and_a_write_failure_is_raised(self):
        class Unreadable(logging.LogRecord):
            @property
            def user_id(self):
                raise HostileError("read")

            @user_id.setter
            def user_id(self, value):
                self.__dict__["written"] = value
        record = Unreadable("n", logging.INFO, "p", 1, "m", (), None)
        self.assertIs(Filter().filter(record), True)
        self.assertEqual(record.written, "")

        class Unwritable:
            __slots__ = ()
        with self.assertRaises(AttributeError):
            Filter().filter(Unwritable())


class InstallerTest(unittest.TestCase):
    def setUp(self):
        self.logger = logging.getLogger("quarvel")
        self.saved = self.logger.handlers[:], self.logger.level, self.logger.propagate
        self.logger.handlers[:] = []
        self.logger.setLevel(logging.INFO)
        self.logger.propagate = False

    def tearDown(self):
        self.logger.handlers[:], self.logger.level, self.logger.propagate = self.saved

    def handler(self, logger):
        stream = io.StringIO()
        handler = logging.StreamHandler(stream)
        handler.setFormatter(logging.Formatter("%(user_id)s|%(message)s"))
        logger.addHandler(handler)
        return handler, stream

    def test_one_shared_filter_on_the_handlers_present(self):
        first, first_stream = self.handler(self.logger)
        second, second_stream = self.handler(self.logger)
        other_logger = logging.getLogger("quarvel-test-other")
        other, _ = self.handler(other_logger)
        self.addCleanup(other_logger.removeHandler, other)

        self.assertIsNone(journal.set_defaults_for_custom_fields())
        late, _ = self.handler(self.logger)
        self.assertEqual(len(first.filters), 1)
        self.assertIs(first.filters[0], second.filters[0])
        self.assertIsInstance(first.filters[0], Filter)
        self.assertEqual((other.filters, late.filters), ([], []))

        self.logger.removeHandler(late)
        self.logger.info("plain")
        self.logger.info("with user", extra={"user_id": "u7"})
        self.assertEqual(first_stream.getvalue(), "|plain\nu7|with user\n")
        self.assertEqual(second_stream.getvalue(), first_stream.getvalue())

    def test_no_handlers_installs_nothing(self):
        journal.set_defaults_for_custom_fields()
        late, _ = self.handler(self.logger)
        self.assertEqual(late.filters, [])

    def test_records_from_many_threads(self):
        _, stream = self.handler(self.logger)
        journal.set_defaults_for_custom_fields()

        def log(thread):
            for i in range(200):
                if i % 2:
                    self.logger.info("t%d", thread, extra={"user_id": "u%d" % thread})
                else:
                    self.logger.info("t%d", thread)
        threads = [threading.Thread(target=log, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        lines = stream.getvalue().splitlines()
        self.assertEqual(len(lines), 1600)
        for n in range(8):
            self.assertEqual(lines.count("|t%d" % n), 100)
            self.assertEqual(lines.count("u%d|t%d" % (n, n)), 100)


if __name__ == "__main__":
    unittest.main()
