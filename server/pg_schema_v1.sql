-- Version 1 of the server's PostgreSQL schema: the customer and keyword tables, and the database's
-- own wall around a customer's session.
--
-- Texts compare and sort by their bytes (COLLATE "C"), as in the SQLite files, so that lists come
-- in the same order from either database.
--
-- Roles. The tables belong to the role that migrates (the operator's owner role). A server works
-- as two roles without login rights of their own, granted to the login it connects with:
--   tolvex_app    a customer's session: sees and changes only the rows of the customer named by
--                 the transaction's setting tolvex.customer (SET LOCAL), through row-level
--                 security; cannot read password hashes; changes the balance only by fee rows,
--                 which must pay for every keyword added or extended in the same transaction.
--   tolvex_login  the login check: reads names, hashes and the account state, nothing else.

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tolvex_app') THEN
    CREATE ROLE tolvex_app NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tolvex_login') THEN
    CREATE ROLE tolvex_login NOLOGIN;
  END IF;
END
$$;

CREATE TABLE customer_index (
  customer_id bigint PRIMARY KEY,
  agent_code varchar(20) COLLATE "C", employee_code varchar(20) COLLATE "C", customer_email varchar(150) COLLATE "C",
  customer_tel varchar(50) COLLATE "C", customer_qq varchar(50) COLLATE "C", customer_msn varchar(50) COLLATE "C",
  customer_name varchar(50) COLLATE "C" NOT NULL UNIQUE, customer_pw varchar(150) COLLATE "C",
  create_time timestamp(3), available boolean, lastmodify_time timestamp(3),
  stored_server_id varchar(50) COLLATE "C", customer_group integer, product_code varchar(50) COLLATE "C",
  last_login_time timestamp(3), totalonlinetime bigint, dayonlinetime integer,
  onlineday timestamp(3), friend_count integer, total_score bigint, can_take_score bigint,
  sms_count integer, sms_month varchar(10) COLLATE "C", option_display_remaintime boolean,
  customer_yaocode varchar(50) COLLATE "C", isresultyaoqing boolean, yao_friend_count integer,
  yaoqingscore integer, isaddyaofrend boolean, custaccount integer, jsdate varchar(50) COLLATE "C",
  yuaccount integer NOT NULL DEFAULT 0, feemode integer, feeprice double precision,
  isdk boolean, jsprice double precision,
  CONSTRAINT balance_not_negative CHECK (yuaccount >= 0)
);

CREATE TABLE customer_fee (
  feeid varchar(32) COLLATE "C" PRIMARY KEY, agentcode varchar(20) COLLATE "C",
  custid bigint NOT NULL REFERENCES customer_index (customer_id),
  custname varchar(50) COLLATE "C", dscode varchar(50) COLLATE "C", feedate varchar(10) COLLATE "C", feemode integer,
  feeprice double precision,
  feewordnum integer NOT NULL CHECK (feewordnum BETWEEN 0 AND 100000),
  isjs integer, jsprice double precision
);
CREATE INDEX customer_fee_customer ON customer_fee (custid);

CREATE TABLE t02 (
  rec_id bigserial PRIMARY KEY,
  username bigint NOT NULL, keyword1 varchar(50) COLLATE "C", keyword2 varchar(100) COLLATE "C", url varchar(500) COLLATE "C",
  task_type integer NOT NULL, timestart timestamp(3), timeend timestamp(3), agent_id varchar(50) COLLATE "C",
  add_count integer, isds boolean, dscode varchar(50) COLLATE "C", adduser varchar(50) COLLATE "C",
  lockstarttime timestamp(3), mbaidudown boolean, mbaidunum integer, mbaidupos integer,
  pos_now integer
);
CREATE INDEX t02_user ON t02 (username, task_type);

-- Update batches sent with a request id: one row per batch applied (by any server), so that a
-- batch sent again is answered without being applied twice.
CREATE TABLE applied_request (
  customer_id bigint NOT NULL, request_id varchar(64) COLLATE "C" NOT NULL,
  applied_at timestamp(3) NOT NULL,
  PRIMARY KEY (customer_id, request_id)
);

-- What the running transactions added or extended and what their fee rows paid, written only by
-- the triggers below and emptied at commit by the payment check (a transaction that rolls back
-- takes its rows with it).
CREATE TABLE charge_keyword (
  txid xid8 NOT NULL DEFAULT pg_current_xact_id(),
  rec_id bigint NOT NULL, customer_id bigint NOT NULL, added boolean NOT NULL,
  old_end timestamp(3), new_end timestamp(3),
  PRIMARY KEY (txid, rec_id)
);
CREATE TABLE charge_paid (
  txid xid8 NOT NULL DEFAULT pg_current_xact_id(),
  customer_id bigint NOT NULL, cards bigint NOT NULL,
  PRIMARY KEY (txid, customer_id)
);

-- The customer of the running transaction; NULL (no rows at all) when none is set.
CREATE FUNCTION tolvex_customer() RETURNS bigint
  LANGUAGE sql STABLE PARALLEL SAFE
  AS $$ SELECT nullif(current_setting('tolvex.customer', true), '')::bigint $$;

-- Started periods of 30 days in a span (a span a hair short of whole periods is whole).
CREATE FUNCTION tolvex_periods(from_time timestamp, to_time timestamp) RETURNS bigint
  LANGUAGE sql IMMUTABLE
  AS $$
    SELECT CASE WHEN to_time IS NULL OR to_time <= from_time THEN 0
                ELSE ceil(extract(epoch FROM to_time - from_time) / 86400.0 / 30.0 - 1e-6)::bigint
           END
  $$;

-- Every keyword a customer's session adds, or gives a later end time, is recorded for the payment
-- check. (The operator's own writes, without a customer set, such as a copy of existing data, are
-- not charged.)
CREATE FUNCTION tolvex_record_charge() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
  AS $$
  BEGIN
    IF TG_OP = 'INSERT' THEN
      INSERT INTO public.charge_keyword (rec_id, customer_id, added, old_end, new_end)
      VALUES (NEW.rec_id, NEW.username, true, NULL, NEW.timeend);
    ELSIF NEW.timeend IS DISTINCT FROM OLD.timeend THEN
      -- The first end time seen in the transaction stays; the latest new one replaces the last.
      INSERT INTO public.charge_keyword (rec_id, customer_id, added, old_end, new_end)
      VALUES (NEW.rec_id, NEW.username, false, OLD.timeend, NEW.timeend)
      ON CONFLICT (txid, rec_id) DO UPDATE SET new_end = excluded.new_end;
    END IF;
    RETURN NULL;
  END
  $$;
CREATE TRIGGER t02_charge AFTER INSERT OR UPDATE OF timeend ON t02
  FOR EACH ROW WHEN (NEW.task_type = 18 AND tolvex_customer() IS NOT NULL)
  EXECUTE FUNCTION tolvex_record_charge();

-- A fee row of a customer's session spends its point cards from the balance at once (the CHECK on the balance refuses an
-- overspend; the row lock on the customer orders concurrent payments) and counts as paid.
CREATE FUNCTION tolvex_spend_fee() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
  AS $$
  BEGIN
    UPDATE public.customer_index SET yuaccount = yuaccount - NEW.feewordnum
     WHERE customer_id = NEW.custid;
    INSERT INTO public.charge_paid (customer_id, cards) VALUES (NEW.custid, NEW.feewordnum)
    ON CONFLICT (txid, customer_id) DO UPDATE SET cards = charge_paid.cards + excluded.cards;
    RETURN NULL;
  EXCEPTION WHEN check_violation THEN
    RAISE EXCEPTION 'Refused: not enough point cards (点卡不足): the balance YuAccount cannot drop below 0'
      USING ERRCODE = 'check_violation';
  END
  $$;
CREATE TRIGGER customer_fee_spend AFTER INSERT ON customer_fee
  FOR EACH ROW WHEN (tolvex_customer() IS NOT NULL) EXECUTE FUNCTION tolvex_spend_fee();

-- At commit: the fee rows of the transaction must pay one point card per started 30 days of every
-- keyword added (at least one) or extended (at least one, counted from the later of now and its
-- old end).
CREATE FUNCTION tolvex_check_payment() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
  AS $$
  DECLARE
    tx xid8 := pg_current_xact_id();
    now_local timestamp := localtimestamp;
    needed bigint;
    keywords bigint;
    paid bigint;
  BEGIN
    SELECT coalesce(sum(c), 0), count(*) FILTER (WHERE c > 0) INTO needed, keywords
      FROM (SELECT CASE
                     WHEN added THEN greatest(1, public.tolvex_periods(now_local, new_end))
                     WHEN new_end IS NOT NULL AND (old_end IS NULL OR new_end > old_end) THEN
                       greatest(1, public.tolvex_periods(greatest(now_local, coalesce(old_end, now_local)),
                                                  new_end))
                     ELSE 0
                   END AS c
              FROM public.charge_keyword WHERE txid = tx) AS k;
    SELECT coalesce(sum(cards), 0) INTO paid FROM public.charge_paid WHERE txid = tx;
    IF paid < needed THEN
      RAISE EXCEPTION 'Refused: % keyword(s) added or extended need % point card(s) but the fee rows of the transaction pay %',
        keywords, needed, paid USING ERRCODE = 'check_violation';
    END IF;
    DELETE FROM public.charge_keyword WHERE txid = tx;
    DELETE FROM public.charge_paid WHERE txid = tx;
    RETURN NULL;
  END
  $$;
CREATE CONSTRAINT TRIGGER charge_keyword_paid AFTER INSERT ON charge_keyword
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION tolvex_check_payment();
-- (A transaction that only pays is checked, and its record emptied, the same way.)
CREATE CONSTRAINT TRIGGER charge_paid_paid AFTER INSERT ON charge_paid
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION tolvex_check_payment();

-- The walls. Nothing is granted to PUBLIC; the session role gets exactly what a customer does.
REVOKE ALL ON customer_index, customer_fee, t02, applied_request, charge_keyword, charge_paid
  FROM PUBLIC;
REVOKE ALL ON FUNCTION tolvex_record_charge(), tolvex_spend_fee(), tolvex_check_payment()
  FROM PUBLIC;

ALTER TABLE customer_index ENABLE ROW LEVEL SECURITY;
ALTER TABLE customer_fee ENABLE ROW LEVEL SECURITY;
ALTER TABLE t02 ENABLE ROW LEVEL SECURITY;
ALTER TABLE applied_request ENABLE ROW LEVEL SECURITY;

-- The customer record: readable, hash excepted; never written by a session.
GRANT SELECT (customer_id, agent_code, employee_code, customer_email, customer_tel, customer_qq,
              customer_msn, customer_name, create_time, available, lastmodify_time,
              stored_server_id, customer_group, product_code, last_login_time, totalonlinetime,
              dayonlinetime, onlineday, friend_count, total_score, can_take_score, sms_count,
              sms_month, option_display_remaintime, customer_yaocode, isresultyaoqing,
              yao_friend_count, yaoqingscore, isaddyaofrend, custaccount, jsdate, yuaccount,
              feemode, feeprice, isdk, jsprice)
  ON customer_index TO tolvex_app;
CREATE POLICY customer_own ON customer_index FOR SELECT TO tolvex_app
  USING (customer_id = tolvex_customer());

-- The login check finds any account by name.
GRANT SELECT (customer_id, customer_name, customer_pw, available) ON customer_index
  TO tolvex_login;
CREATE POLICY customer_login ON customer_index FOR SELECT TO tolvex_login USING (true);

-- Fee rows: read and added for the customer only; never changed or deleted.
GRANT SELECT, INSERT ON customer_fee TO tolvex_app;
CREATE POLICY fee_own_read ON customer_fee FOR SELECT TO tolvex_app
  USING (custid = tolvex_customer());
CREATE POLICY fee_own_add ON customer_fee FOR INSERT TO tolvex_app
  WITH CHECK (custid = tolvex_customer());

-- Keywords: the customer's rows are read; keywords (task type 18) are added without the service's
-- drop-down state; of a stored row only the shown keyword and the end time change; none is deleted.
GRANT SELECT ON t02 TO tolvex_app;
GRANT INSERT (username, keyword1, keyword2, url, task_type, timestart, timeend, agent_id,
              add_count, isds, dscode, adduser)
  ON t02 TO tolvex_app;
GRANT UPDATE (keyword2, timeend) ON t02 TO tolvex_app;
GRANT USAGE ON SEQUENCE t02_rec_id_seq TO tolvex_app;
CREATE POLICY keyword_own_read ON t02 FOR SELECT TO tolvex_app
  USING (username = tolvex_customer());
CREATE POLICY keyword_own_add ON t02 FOR INSERT TO tolvex_app
  WITH CHECK (username = tolvex_customer() AND task_type = 18);
CREATE POLICY keyword_own_change ON t02 FOR UPDATE TO tolvex_app
  USING (username = tolvex_customer() AND task_type = 18)
  WITH CHECK (username = tolvex_customer() AND task_type = 18);

-- Request ids: the customer's own.
GRANT SELECT, INSERT, DELETE ON applied_request TO tolvex_app;
CREATE POLICY request_own ON applied_request FOR ALL TO tolvex_app
  USING (customer_id = tolvex_customer()) WITH CHECK (customer_id = tolvex_customer());
