-- The keyword list's order (the list statement's ORDER BY), so that a customer's list is read in
-- order through the index instead of being sorted on every call (rec_id: the order of ties, which
-- the server adds so that pages of equal keys come back the same each time).
CREATE INDEX t02_list ON t02 (username, task_type, dscode NULLS FIRST,
                              coalesce(pos_now, 10000) NULLS FIRST, rec_id);
